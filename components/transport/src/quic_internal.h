#pragma once

// The QUIC endpoint's state (ngtcp2). Private to the transport component.

#include <sys/socket.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "quic_tls.h"
#include "waiter.h"

namespace tervalon::transport::detail {

struct EndpointCore;

// Bytes written to a stream and kept until the peer acknowledged them (ngtcp2 points into them
// for retransmissions).
struct Chunk {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data;
};

struct Stream {
  std::int64_t id = -1;
  bool can_send = false;
  bool can_recv = false;
  bool closed = false;  // ngtcp2 is done with it

  // Sending side.
  int priority = kPriorityControl;
  std::deque<Chunk> chunks;
  std::uint64_t written = 0;  // bytes handed to us by the application
  std::uint64_t sent = 0;     // bytes handed to ngtcp2
  std::uint64_t acked = 0;    // bytes acknowledged by the peer, from the start
  bool fin_requested = false;
  bool fin_sent = false;
  bool reset_local = false;
  bool stopped_by_peer = false;            // the peer asked us to stop sending
  std::optional<std::uint64_t> stop_code;  // its code, once ngtcp2 tells it
  bool blocked = false;                    // flow-control blocked in the current write round
  std::uint64_t sched_seq = 0;
  Waiter send_w;

  // Receiving side.
  std::deque<std::vector<std::uint8_t>> rq;
  std::size_t rq_front_off = 0;
  std::uint64_t rq_bytes = 0;
  bool fin_recv = false;
  std::optional<std::uint64_t> reset_code;  // the peer reset its side
  bool stopped_local = false;
  Waiter recv_w;

  bool wants_send() const {
    return can_send && !closed && !reset_local && !stopped_by_peer && !blocked &&
           (sent < written || (fin_requested && !fin_sent));
  }
};

enum class Phase { Open, Closing, Draining, Dead };

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(std::shared_ptr<EndpointCore> core, bool server);
  ~Conn();

  std::shared_ptr<EndpointCore> core;
  const bool server;
  ngtcp2_conn* conn = nullptr;
  TlsLink link;
  TlsSession tls;
  std::shared_ptr<const ClientConfig> client_cfg;
  std::shared_ptr<const ServerConfig> server_cfg;
  std::shared_ptr<const TransportConfig> tcfg;
  sockaddr_storage remote_sa{};
  socklen_t remote_len = 0;
  std::vector<std::string> cids;

  std::map<std::int64_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> in_bidi;
  std::deque<std::shared_ptr<Stream>> in_uni;
  std::uint64_t sched_counter = 0;
  Waiter w;  // handshake, end, incoming streams, stream limits

  std::deque<std::vector<std::uint8_t>> dg_out;
  std::size_t dg_out_bytes = 0;
  int dg_front_tries = 0;
  std::deque<std::vector<std::uint8_t>> dg_in;
  std::size_t dg_in_bytes = 0;
  Waiter dg_w;

  bool handshake_done = false;
  bool handshake_reported = false;
  std::optional<CloseCause> cause;
  Phase phase = Phase::Open;
  std::uint64_t close_deadline = 0;
  std::vector<std::uint8_t> close_pkt;
  std::uint64_t close_resent_at = 0;

  asio::steady_timer timer;
  std::uint64_t armed = UINT64_MAX;
  bool flush_posted = false;
  bool touched = false;

  // Packets the socket refused with EAGAIN, sent first on the next flush.
  std::vector<std::uint8_t> pending_tx;
  std::size_t pending_gso = 0;
  sockaddr_storage pending_sa{};
  socklen_t pending_len = 0;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(asio::ip::udp::socket s, asio::strand<asio::any_io_executor> strand);

  std::mutex mu;
  asio::strand<asio::any_io_executor> ex;
  asio::ip::udp::socket sock;
  int fd = -1;
  asio::ip::udp::endpoint local_ep;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  std::shared_ptr<const ServerConfig> server;
  std::shared_ptr<const ClientConfig> default_client;
  std::unordered_map<std::string, std::shared_ptr<Conn>> by_cid;
  std::set<std::shared_ptr<Conn>> conns;
  std::deque<std::shared_ptr<Conn>> accept_q;
  Waiter accept_w;
  bool closed = false;
  bool gso = true;
  bool write_wait_armed = false;
  std::vector<std::uint8_t> txbuf;
  std::vector<std::uint8_t> rxbuf;
};

struct EndpointAnchor {
  std::shared_ptr<EndpointCore> core;
  ~EndpointAnchor();
};

}  // namespace tervalon::transport::detail
