#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/transport/quic.h"

// The device's one UDP socket: the QUIC endpoint that accepts and dials, and the raw datagrams
// that open paths through address translators and bind at a relay.
namespace tervalon::transport {

inline constexpr std::uint16_t kDefaultPeerPort = 21118;
inline constexpr std::uint16_t kDefaultRendezvousPort = 21116;

// A relay offered by the rendezvous server: where to send, and the token it issued.
struct Relay {
  asio::ip::udp::endpoint addr;
  std::vector<std::uint8_t> token;
};

// Time limits of Node::connect_any.
struct ConnectTimings {
  std::chrono::milliseconds attempt{3500};  // each direct attempt, from its start
  std::chrono::milliseconds relay{8000};    // the relay handshake, from its dial
  std::chrono::milliseconds punch{2000};    // hole punching alongside the attempts
};

struct Connected {
  std::unique_ptr<Connection> connection;
  bool relayed = false;
};

namespace detail {
struct NodeState;
}

// Cheap to copy; copies share the socket, which closes when the last copy and the last of its
// connections are gone.
class Node {
 public:
  // Binds `addr` on `ex`; the endpoint accepts peers (peer_server_config) and dials with
  // peer_client_config. `transport` shapes both; accepted peers start under its
  // until_vouched limits, StrangerLimits{} when it sets none.
  static Result<Node> bind(asio::any_io_executor ex, asio::ip::udp::endpoint addr,
                           std::shared_ptr<const TransportConfig> transport = transport_config());
  // bind(addr), else bind on the same IP address with a port the system picks.
  static Result<Node> bind_or_any(asio::any_io_executor ex, asio::ip::udp::endpoint addr,
                                  std::shared_ptr<const TransportConfig> transport = transport_config());

  Result<asio::ip::udp::endpoint> local_addr() const;
  const Endpoint& endpoint() const;

  // One datagram from the node's socket; failures are ignored.
  void send_raw(std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to) const;
  // "TVPUNCH" to every target every 100 ms for `duration` (at least one pass).
  Task<void> punch(std::vector<asio::ip::udp::endpoint> targets,
                   std::chrono::milliseconds duration) const;
  // "TVRL" + token to the relay three times, 60 ms apart; nothing without a relay.
  Task<void> relay_bind(std::optional<Relay> relay) const;
  // The first candidate that completes a handshake wins; otherwise the relay.
  Task<Result<Connected>> connect_any(std::vector<asio::ip::udp::endpoint> addrs,
                                      std::optional<Relay> relay, ConnectTimings timings = {}) const;
  // resolve_with_port for this node: host names resolve to addresses of the node's family.
  Task<Result<asio::ip::udp::endpoint>> resolve(std::string_view text,
                                                std::uint16_t default_port) const;

 private:
  explicit Node(std::shared_ptr<detail::NodeState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::NodeState> s_;
};

namespace node {
// The address other devices of the local network reach this one under, with `port`; empty when
// it cannot be told or is a loopback address.
std::vector<asio::ip::udp::endpoint> lan_addrs(std::uint16_t port);
}  // namespace node

// "1.2.3.4:5" or "[::1]:5" (an IPv6 address may carry a scope); nothing for anything else.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);
// The text parse_socket_address reads: "1.2.3.4:5", "[::1]:5".
std::string socket_address_text(const asio::ip::udp::endpoint& ep);

// A typed address: "ip:port", "[ipv6]:port", a bare IP address (with `default_port`) or a host
// name with or without ":port". Names are looked up without blocking the caller's executor;
// `family` limits the answers to IPv4 or IPv6.
Task<Result<asio::ip::udp::endpoint>> resolve_with_port(
    std::string text, std::uint16_t default_port,
    std::optional<asio::ip::udp> family = std::nullopt);

}  // namespace tervalon::transport
