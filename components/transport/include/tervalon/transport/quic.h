#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/transport/stream.h"

// QUIC over TLS 1.3: the configurations every connection is made from and the endpoint that runs
// them on one UDP socket. The QUIC and TLS libraries stay behind this header.
namespace tervalon::transport {

inline constexpr std::string_view kPeerAlpn = "tervalon/1";
inline constexpr std::string_view kRendezvousAlpn = "tervalon-rendezvous/1";
inline constexpr std::string_view kPeerServerName = "tervalon";
inline constexpr std::string_view kRendezvousServerName = "tervalon-server";

// What an accepted connection may use until the application vouches for its peer
// (Connection::lift_limits): a stranger that never signs in costs about this much memory.
struct StrangerLimits {
  // Bytes in flight on all streams; the control stream alone needs less than 1 KiB to sign in.
  std::uint64_t connection_receive_window = 16 * 1024;
  std::uint64_t max_streams_bidi = 1;  // the control stream
  std::uint64_t max_streams_uni = 0;
  std::size_t datagram_receive_buffer = 0;  // datagrams are dropped
};

// Transport parameters shared by every connection made from one configuration.
struct TransportConfig {
  // An otherwise idle connection sends a keep-alive this often.
  std::chrono::milliseconds keep_alive{5000};
  // A connection on which nothing arrives for this long ends as timed out.
  std::chrono::milliseconds idle_timeout{20000};
  // A handshake not finished after this long ends as timed out.
  std::chrono::milliseconds handshake_timeout{10000};
  // Receive windows: the initial credit and the ceiling of the window auto-tuning.
  std::uint64_t stream_receive_window = 8u << 20;
  std::uint64_t max_stream_receive_window = 32u << 20;
  std::uint64_t connection_receive_window = 16u << 20;
  std::uint64_t max_connection_receive_window = 64u << 20;
  // Streams the peer may have open at once, per direction.
  std::uint64_t max_streams_bidi = 100;
  std::uint64_t max_streams_uni = 100;
  // Bytes written to one stream and not yet acknowledged before write_all waits.
  std::size_t stream_send_buffer = 8u << 20;
  // Datagram queues; the oldest datagram is dropped when one is full.
  std::size_t datagram_receive_buffer = 1'250'000;
  std::size_t datagram_send_buffer = 1'048'576;
  // Segmentation offload on the socket (the kernel splits and joins packet batches).
  bool use_gso = true;
  bool use_gro = true;
  // Set: every accepted connection starts with these limits instead of the ones above, until
  // Connection::lift_limits. Connections this side dials start with the full ones.
  std::optional<StrangerLimits> until_vouched;
};

// Keep-alive 5 s, idle time-out 20 s, datagrams on; a new record on every call.
std::shared_ptr<const TransportConfig> transport_config();

// Checks the certificate a server presents. Only the certificate itself is judged here; the TLS
// layer still makes the server prove in the handshake that it holds the certificate's key.
class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  // `end_entity_der`: the server's own certificate. An error refuses the handshake; its text
  // becomes the connection's error.
  virtual Status verify_server_cert(std::span<const std::uint8_t> end_entity_der) const = 0;
};

// Accepts any certificate (peers authenticate each other by the password handshake instead).
class AcceptAnyCert final : public ServerCertVerifier {
 public:
  Status verify_server_cert(std::span<const std::uint8_t>) const override { return {}; }
};

// How to dial: TLS 1.3 only, no client certificate, the verifier and the ALPN protocols.
class ClientConfig {
 public:
  struct Impl;
  explicit ClientConfig(std::unique_ptr<Impl> impl);
  ~ClientConfig();
  const Impl& impl() const { return *impl_; }
  const TransportConfig& transport() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// How to accept: one certificate with its key, TLS 1.3 only, no client authentication.
class ServerConfig {
 public:
  struct Impl;
  explicit ServerConfig(std::unique_ptr<Impl> impl);
  ~ServerConfig();
  const Impl& impl() const { return *impl_; }
  const TransportConfig& transport() const;
  // The DER encoding of the certificate this server presents.
  const std::vector<std::uint8_t>& certificate_der() const;

 private:
  std::unique_ptr<Impl> impl_;
};

Result<std::shared_ptr<const ClientConfig>> make_client_config(
    std::shared_ptr<const ServerCertVerifier> verifier, std::vector<std::string> alpn,
    std::shared_ptr<const TransportConfig> transport);

// A certificate and its key (PKCS#8), both PEM.
struct CertificatePem {
  std::string certificate;
  std::string private_key;
};

// A new ECDSA P-256 key and a self-signed certificate for the DNS name `san`.
Result<CertificatePem> make_self_signed_certificate(std::string_view san);

Result<std::shared_ptr<const ServerConfig>> make_server_config(
    const CertificatePem& identity, std::vector<std::string> alpn,
    std::shared_ptr<const TransportConfig> transport);

// Dials peers: AcceptAnyCert, ALPN "tervalon/1".
Result<std::shared_ptr<const ClientConfig>> peer_client_config(
    std::shared_ptr<const TransportConfig> transport = transport_config());
// Accepts peers with a new self-signed certificate (SAN "tervalon"), ALPN "tervalon/1".
Result<std::shared_ptr<const ServerConfig>> peer_server_config(
    std::shared_ptr<const TransportConfig> transport = transport_config());

namespace detail {
struct HandshakeCounts;
}  // namespace detail

// The unfinished incoming handshakes of several endpoints that serve one address together (one
// per thread, see bind_steered): sharing one of these makes the caps of EndpointOptions hold
// across all of them, per source as well as in all. Safe from any thread.
class HandshakeCounter {
 public:
  HandshakeCounter();
  ~HandshakeCounter();
  HandshakeCounter(const HandshakeCounter&) = delete;
  HandshakeCounter& operator=(const HandshakeCounter&) = delete;
  detail::HandshakeCounts& counts() const { return *counts_; }

 private:
  std::unique_ptr<detail::HandshakeCounts> counts_;
};

// How an accepting endpoint defends itself against floods of handshakes. Every new connection
// costs a TLS state until its handshake finishes or times out (TransportConfig::handshake_timeout).
struct EndpointOptions {
  // Every new connection first proves its address with a stateless Retry (one round trip more),
  // as a public server wants; otherwise only once retry_threshold handshakes are unfinished.
  bool always_retry = false;
  std::size_t retry_threshold = 16;
  // Unfinished incoming handshakes at most, in all and per source address (per /64 for IPv6).
  // Beyond them new connections are dropped until older handshakes finish or time out.
  std::size_t max_pending_handshakes = 4096;
  std::size_t max_pending_per_source = 8;
  // Finished handshakes waiting for accept(), at most.
  std::size_t max_unaccepted = 128;
  // How long a Retry token stays good.
  std::chrono::milliseconds retry_token_lifetime{10000};
  // Shared with the other endpoints on the same address; null: this endpoint counts alone.
  std::shared_ptr<HandshakeCounter> handshakes;
  // One of `steering_count` endpoints on one address (bind_steered): every connection ID this
  // endpoint issues names `steering_index`, so the kernel hands the connection's packets to its
  // socket, also after a Retry or when the peer's address changes.
  unsigned steering_count = 1;
  unsigned steering_index = 0;
  // Frees a server connection's TLS session once its handshake is done (a few KiB each), for a
  // server that holds many idle connections and needs no keying material from them.
  // Connection::export_keying_material then fails on those connections.
  bool release_tls_after_handshake = false;
};

// Binds one UDP socket per executor to `address` (port 0: one port the system picks for all),
// with SO_REUSEPORT, and has the kernel steer each datagram by the first byte of its destination
// connection ID: socket i takes the connections of the endpoint created with steering_index i
// and steering_count executors.size(). Where the kernel refuses the steering program, a warning
// is logged and the kernel's own spreading keeps each peer address on one socket.
Result<std::vector<asio::ip::udp::socket>> bind_steered(
    const std::vector<asio::any_io_executor>& executors, const asio::ip::udp::endpoint& address);

// The socket, of `count` (1 to 255) bound by bind_steered, that the kernel hands a datagram whose
// destination connection ID begins with `first`. The IDs endpoints issue never begin with 'V'
// (a short header that begins "TV" is a raw datagram of the node), so the 255 other values are
// dealt out in turn and every socket has at least one of them, whatever the count.
unsigned steered_socket(std::uint8_t first, unsigned count);
// A first byte of the IDs that socket `index` of `count` issues: never 'V', and
// steered_socket gives `index` back for it. `pick` chooses among the candidates.
std::uint8_t steered_first_byte(unsigned index, unsigned count, std::uint32_t pick);

struct EndpointStats {
  std::size_t pending_handshakes = 0;  // incoming, not finished
  std::uint64_t retries_sent = 0;
  std::uint64_t initials_refused = 0;  // dropped by a cap or for a bad token
};

namespace detail {
struct EndpointCore;
struct EndpointAnchor;
}  // namespace detail

// One QUIC endpoint on one UDP socket: accepts (when it has a server configuration) and dials any
// number of connections at once. Copies share the endpoint; it closes (every connection with
// code 0) when the last copy and the last of its connections are gone.
class Endpoint {
 public:
  // Takes over a bound UDP socket. `server` may be null for an endpoint that only dials.
  // A socket bound to a wildcard address answers each peer from the address it dialled.
  static Result<Endpoint> create(asio::ip::udp::socket socket,
                                 std::shared_ptr<const ServerConfig> server,
                                 std::shared_ptr<const ClientConfig> default_client,
                                 EndpointOptions options = {});

  // Dials `remote`; completes when the handshake has finished or failed. `config` null means the
  // endpoint's default client configuration. Cancellable; a cancelled dial is abandoned.
  Task<Result<std::unique_ptr<Connection>>> connect(asio::ip::udp::endpoint remote,
                                                    std::string server_name,
                                                    std::shared_ptr<const ClientConfig> config = {}) const;
  // The next incoming connection whose handshake has finished. Cancellable.
  Task<Result<std::unique_ptr<Connection>>> accept() const;

  asio::ip::udp::endpoint local_endpoint() const;
  EndpointStats stats() const;
  // Closes every connection with code 0 and the socket; later calls fail.
  void close() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointAnchor> anchor);
  std::shared_ptr<detail::EndpointAnchor> anchor_;
};

}  // namespace tervalon::transport
