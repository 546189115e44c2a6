#pragma once

// The QUIC endpoint's state (ngtcp2). Private to the transport component.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "quic_tls.h"
#include "waiter.h"

namespace tervalon::transport::detail {

struct EndpointCore;

// No connection ID we issue begins with this byte: 'V' after a short header's 'T' marks a raw
// datagram of the node.
inline constexpr std::uint8_t kNeverFirst = 'V';

// A connection ID as a map key, without a heap allocation per received packet.
struct CidKey {
  std::array<std::uint8_t, 20> bytes{};
  std::uint8_t len = 0;

  CidKey() = default;
  CidKey(const std::uint8_t* data, std::size_t n)
      : len(static_cast<std::uint8_t>(std::min(n, std::size_t{20}))) {
    std::memcpy(bytes.data(), data, len);
  }
  bool operator==(const CidKey& o) const {
    return len == o.len && std::memcmp(bytes.data(), o.bytes.data(), len) == 0;
  }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes.data()), len};
  }
};

struct CidHash {
  std::size_t operator()(const CidKey& k) const { return std::hash<std::string_view>{}(k.view()); }
};

// Stream data is kept in fixed-size blocks recycled through the endpoint: allocating and
// faulting in fresh memory for every block, at a gigabyte per second, cost more than the copy.
inline constexpr std::size_t kBlockSize = 64 * 1024;

struct Block {
  std::unique_ptr<std::uint8_t[]> data;  // kBlockSize bytes
  std::size_t size = 0;                  // bytes in use
  std::uint64_t offset = 0;              // stream offset of data[0] (sending side)

  std::size_t room() const { return kBlockSize - size; }
};

class BlockPool {
 public:
  Block take() {
    Block b;
    if (free_.empty()) {
      b.data = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
    } else {
      b.data = std::move(free_.back());
      free_.pop_back();
    }
    return b;
  }
  void give(Block&& b) {
    if (b.data && free_.size() < kMaxFree) free_.push_back(std::move(b.data));
    b = Block{};
  }

 private:
  static constexpr std::size_t kMaxFree = 64;  // 4 MiB per endpoint at most
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

struct Stream {
  std::int64_t id = -1;
  bool can_send = false;
  bool can_recv = false;
  bool closed = false;  // ngtcp2 is done with it

  // Sending side.
  int priority = kPriorityControl;
  // Written and not yet acknowledged (ngtcp2 points into it for retransmissions); every block
  // but the last is full, so the block holding an offset is found by division.
  std::deque<Block> chunks;
  bool writer_waiting = false;  // write_all waits for room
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
  std::deque<Block> rq;
  std::size_t rq_front_off = 0;
  std::uint64_t rq_bytes = 0;  // received and not yet returned, including reader_got
  // The buffer of a read_some that waits: data that arrives while nothing older is queued goes
  // straight into it, saving a copy.
  std::span<std::uint8_t> reader_buf;
  std::size_t reader_got = 0;
  bool wake_queued = false;  // on the connection's recv_wakes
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

// A socket address held by value (the local or remote end of a path).
struct SockAddr {
  sockaddr_storage sa{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&sa); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&sa); }
  void set(const void* p, std::size_t n) {
    n = std::min(n, sizeof(sa));
    std::memcpy(&sa, p, n);
    len = static_cast<socklen_t>(n);
  }
};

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
  // This side's address on the path: on a wildcard socket, the one the peer dialled (server) or
  // the one the route to the peer leaves from (client).
  SockAddr local;
  std::vector<CidKey> cids;
  // Accepted under TransportConfig::until_vouched and not lifted yet.
  bool stranger = false;
  // An incoming handshake not finished yet, counted in the endpoint's caps under this source.
  bool pending = false;
  std::string source_key;

  std::map<std::int64_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> in_bidi;
  std::deque<std::shared_ptr<Stream>> in_uni;
  std::uint64_t sched_counter = 0;
  // The highest delivery rate lately (bytes/s) and when it was seen, for holding bulk data back.
  std::uint64_t bulk_rate = 0;
  std::uint64_t bulk_rate_at = 0;
  bool bulk_queue_seen = false;  // the path has shown its queue once: the slow start is over
  std::uint64_t bulk_cap = 0;     // bytes in flight allowed with bulk data, once a queue showed
  std::uint64_t bulk_cap_at = 0;  // when the cap was last set
  std::uint64_t bulk_peak = 0;    // the most in flight since then
  std::uint64_t bulk_rtt_low = UINT64_MAX;  // the lowest round trip since then
  bool bulk_held = false;                   // bulk data waits for room
  // Streams that received data in the current batch of datagrams: woken once per batch, not
  // once per packet.
  std::vector<std::shared_ptr<Stream>> recv_wakes;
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
  SockAddr pending_local;
};

// Unfinished incoming handshakes, in all and per source; shared by the endpoints of one address.
struct HandshakeCounts {
  std::mutex mu;
  std::size_t total = 0;
  std::unordered_map<std::string, std::size_t> by_source;

  std::size_t pending() {
    std::lock_guard lock(mu);
    return total;
  }
  // Counts one more under `source` unless that would pass either cap.
  bool try_add(const std::string& source, std::size_t max_total, std::size_t max_per_source) {
    std::lock_guard lock(mu);
    if (total >= max_total) return false;
    auto& n = by_source[source];
    if (n >= max_per_source) return false;
    ++n;
    ++total;
    return true;
  }
  void remove(const std::string& source) {
    std::lock_guard lock(mu);
    --total;
    auto it = by_source.find(source);
    if (it != by_source.end() && --it->second == 0) by_source.erase(it);
  }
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
  // Bound to 0.0.0.0 or ::: each datagram's destination comes with it, and replies leave from it.
  bool wildcard = false;
  EndpointOptions opts;
  std::array<std::uint8_t, 32> token_secret{};
  std::shared_ptr<HandshakeCounter> handshakes;  // incoming handshakes not finished
  EndpointStats stats;
  std::shared_ptr<const ServerConfig> server;
  std::shared_ptr<const ClientConfig> default_client;
  std::unordered_map<CidKey, std::shared_ptr<Conn>, CidHash> by_cid;
  std::uint64_t cid_epoch = 0;  // counts removals from by_cid
  std::vector<std::shared_ptr<Conn>> touched;  // drain_socket's, kept for its capacity
  std::set<std::shared_ptr<Conn>> conns;
  std::deque<std::shared_ptr<Conn>> accept_q;
  Waiter accept_w;
  bool closed = false;
  bool gso = true;
  bool write_wait_armed = false;
  std::vector<std::uint8_t> txbuf;
  std::unique_ptr<std::uint8_t[]> rxbuf;
  BlockPool blocks;
};

struct EndpointAnchor {
  std::shared_ptr<EndpointCore> core;
  ~EndpointAnchor();
};

}  // namespace tervalon::transport::detail
