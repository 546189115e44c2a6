/*
 * Binds one UDP socket and uses it for everything: accepting and opening connections, sending
 * punch datagrams and announcing itself to a relay. Node::bind hands the socket to the Endpoint
 * and keeps a duplicate descriptor for raw datagrams, so these leave from the same local port.
 * connect_any tries all direct addresses at once while it punches, and turns to the relay only
 * when each attempt has failed. The text helpers turn addresses and host names into endpoints for
 * it.
 */
#include "tervalon/transport/node.h"

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "tervalon/base/log.h"
#include "tervalon/base/text.h"
#include "waiter.h"

namespace tervalon::transport {

using udp = asio::ip::udp;

namespace detail {
// Held through a shared_ptr by the Node and by its punching and relay tasks, so the descriptor
// stays open until the last of them ends.
struct NodeState {
  asio::any_io_executor ex;
  std::optional<Endpoint> endpoint;
  int raw_fd = -1;
  udp::endpoint local;
  ~NodeState() {
    // Closes only the duplicate; -1 means that none was made.
    if (raw_fd >= 0) ::close(raw_fd);
  }
};
}  // namespace detail

std::string socket_address_text(const udp::endpoint& ep) {
  // An IPv6 address contains colons itself, so brackets set the port apart, as in [::1]:443.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Five digits cannot overflow the unsigned value below. "99999" is read in full and then refused
  // as above 65535, and "80x" is refused because parsing stops before the end.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<asio::ip::address> parse_ip(std::string_view s) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

constexpr std::uint8_t kPunch[] = {'T', 'V', 'P', 'U', 'N', 'C', 'H'};

}  // namespace

// Accepts only a numeric address with a port. For "[::1]:443" the search finds "]:" at index 4, so
// the address is the 3 characters from index 1 and the port starts at index 6. Brackets around an
// IPv4 address are refused.
std::optional<udp::endpoint> parse_socket_address(std::string_view s) {
  if (s.starts_with('[')) {
    const auto close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = parse_ip(s.substr(1, close - 1));
    auto port = parse_port(s.substr(close + 2));
    if (!ip || !ip->is_v6() || !port) return std::nullopt;
    return udp::endpoint(*ip, *port);
  }
  // Exactly one colon is allowed. A bare IPv6 address such as "::1" is refused here, and
  // resolve_with_port then takes it as an address without a port.
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  auto ip = parse_ip(s.substr(0, colon));
  auto port = parse_port(s.substr(colon + 1));
  if (!ip || !ip->is_v4() || !port) return std::nullopt;
  return udp::endpoint(*ip, *port);
}

// Tries the cheap readings first: an address with a port, then a bare address with the default
// port, and only then a name look-up. The order matters, because splitting a bare IPv6 address at
// its last colon would take its tail for a port.
Task<Result<udp::endpoint>> resolve_with_port(std::string text, std::uint16_t default_port,
                                              std::optional<udp> family) {
  const std::string trimmed(tervalon::text::trim_ascii_space(text));
  if (auto sa = parse_socket_address(trimmed)) co_return *sa;
  if (auto ip = parse_ip(trimmed)) co_return udp::endpoint(*ip, default_port);

  std::string host = trimmed, service = std::to_string(default_port);
  // For "example:4000" the host is "example" and the service "4000". Without a colon the default
  // port stands.
  if (const auto colon = trimmed.rfind(':'); colon != std::string::npos) {
    host = trimmed.substr(0, colon);
    service = trimmed.substr(colon + 1);
  }
  // Asio's resolver runs the system's look-up on its own thread, off the caller's executor.
  udp::resolver resolver(co_await asio::this_coro::executor);
  // The service must be a number, so no service names are looked up. The second flag asks only for
  // address families that this machine has an address for.
  auto flags = udp::resolver::numeric_service | udp::resolver::address_configured;
  boost::system::error_code ec;
  udp::resolver::results_type results;
  // A given family narrows the look-up to addresses that the caller's socket can send to.
  if (family) {
    std::tie(ec, results) = co_await resolver.async_resolve(
        *family, host, service, flags, asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec, results) = co_await resolver.async_resolve(
        host, service, flags, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return fail(ec.message());
  if (results.empty()) co_return fail("could not resolve {}", trimmed);
  co_return results.begin()->endpoint();
}

// Sets up the socket, the shared state and the Endpoint, in that order. On failure the descriptors
// made so far are closed by their owners.
Result<Node> Node::bind(asio::any_io_executor ex, udp::endpoint addr,
                        std::shared_ptr<const TransportConfig> transport) {
  if (!ex) return fail("no async runtime");
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(addr.protocol(), ec);
  if (!ec) sock.bind(addr, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("could not bind UDP {}", socket_address_text(addr))));
  // Read back after binding, so that a request for port 0 yields the port the system chose.
  auto local = sock.local_endpoint(ec);
  if (ec) return fail(ec.message());

  auto state = std::make_shared<detail::NodeState>(detail::NodeState{ex, std::nullopt, -1, local});
  // Must come before the socket is moved into the Endpoint. Both descriptors refer to the same
  // socket, so closing one leaves the other working.
  state->raw_fd = ::dup(sock.native_handle());
  if (state->raw_fd < 0) return fail(std::error_code(errno, std::system_category()).message());

  // Whoever connects is a stranger until the host session has signed it in (lift_limits).
  auto accepting = std::make_shared<TransportConfig>(transport ? *transport : *transport_config());
  if (!accepting->until_vouched) accepting->until_vouched = StrangerLimits{};
  auto server = peer_server_config(std::move(accepting));
  if (!server) return std::unexpected(std::move(server.error()));
  auto client = peer_client_config(transport);
  if (!client) return std::unexpected(std::move(client.error()));
  auto endpoint = Endpoint::create(std::move(sock), std::move(*server), std::move(*client));
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  state->endpoint.emplace(std::move(*endpoint));
  return Node(std::move(state));
}

// Tries the wanted address first and, after any failure, the same address with port 0, so that the
// system picks a free port. If both fail, the caller sees the second error.
Result<Node> Node::bind_or_any(asio::any_io_executor ex, udp::endpoint addr,
                               std::shared_ptr<const TransportConfig> transport) {
  auto first = bind(ex, addr, transport);
  if (first) return first;
  udp::endpoint any;
  if (addr.address().is_v6()) {
    auto v6 = addr.address().to_v6();
    // For IPv6 the scope is reset to 0 as well.
    any = udp::endpoint(asio::ip::address_v6(v6.to_bytes(), 0), 0);  // flow information is 0 too
  } else {
    any = udp::endpoint(addr.address(), 0);
  }
  return bind(ex, any, std::move(transport));
}

Result<udp::endpoint> Node::local_addr() const { return s_->local; }

const Endpoint& Node::endpoint() const { return *s_->endpoint; }

namespace {

// Best effort: a call interrupted by a signal is repeated, and any other error is dropped along
// with the datagram. MSG_DONTWAIT keeps a full send buffer from blocking the executor's thread.
void send_datagram(const detail::NodeState& s, std::span<const std::uint8_t> bytes,
                   const udp::endpoint& to) {
  ssize_t n;
  do {
    n = ::sendto(s.raw_fd, bytes.data(), bytes.size(), MSG_DONTWAIT, to.data(),
                 static_cast<socklen_t>(to.size()));
  } while (n < 0 && errno == EINTR);
}

// These own the node's state: connect_any leaves the punching running after it returns, when
// the Node it was called on may be gone or moved.
Task<void> punch_from(std::shared_ptr<detail::NodeState> s, std::vector<udp::endpoint> targets,
                      std::chrono::milliseconds duration) {
  // One pass for each full 100 ms, and at least one: 250 ms gives 2 passes and 0 ms gives 1. The
  // wait also follows the last pass.
  const auto passes = std::max<std::int64_t>(1, duration.count() / 100);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::int64_t i = 0; i < passes; ++i) {
    for (const auto& t : targets) send_datagram(*s, kPunch, t);
    timer.expires_after(std::chrono::milliseconds(100));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancellation arrives as an error code from the timer, and ends the punching quietly.
    if (ec) co_return;
  }
}

// Announces this socket to the relay with the relay's token. UDP may lose a datagram and no answer
// is awaited, so it is sent three times, 60 ms apart, which takes about 180 ms.
Task<void> relay_bind_from(std::shared_ptr<detail::NodeState> s, std::optional<Relay> relay) {
  if (!relay) co_return;
  std::vector<std::uint8_t> dgram = {'T', 'V', 'R', 'L'};
  dgram.insert(dgram.end(), relay->token.begin(), relay->token.end());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 3; ++i) {
    send_datagram(*s, dgram, relay->addr);
    timer.expires_after(std::chrono::milliseconds(60));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

void Node::send_raw(std::span<const std::uint8_t> bytes, const udp::endpoint& to) const {
  send_datagram(*s_, bytes, to);
}

Task<void> Node::punch(std::vector<udp::endpoint> targets, std::chrono::milliseconds duration) const {
  // Not a coroutine itself: it passes s_ by value, so the returned task holds the state and does
  // not refer back to this Node.
  return punch_from(s_, std::move(targets), duration);
}

Task<void> Node::relay_bind(std::optional<Relay> relay) const {
  return relay_bind_from(s_, std::move(relay));
}

Task<Result<udp::endpoint>> Node::resolve(std::string_view text, std::uint16_t default_port) const {
  // Restricted to the family of the bound socket, which could not send to the other one.
  co_return co_await resolve_with_port(std::string(text), default_port, s_->local.protocol());
}

namespace {

// The direct attempts and the punching, as tasks of their own that connect_any can stop.
struct Race {
  // Guards finished and winner, which the attempts' handlers write and connect_any reads.
  std::mutex m;
  detail::Waiter w;
  std::size_t finished = 0;
  std::unique_ptr<Connection> winner;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;

  void stop_all(asio::strand<asio::any_io_executor>& strand, const std::shared_ptr<Race>& self) {
    // Posted to the strand the tasks run on, because a cancellation signal must not be emitted
    // while its slot is in use on another thread. The captured pointer keeps the signals alive
    // until then.
    asio::post(strand, [self] {
      for (auto& s : self->signals) s->emit(asio::cancellation_type::all);
    });
  }
};

Task<Result<std::unique_ptr<Connection>>> attempt(Endpoint endpoint, udp::endpoint addr,
                                                 std::chrono::milliseconds limit) {
  auto r = co_await async::with_timeout(endpoint.connect(addr, std::string(kPeerServerName)), limit);
  // The outer value is empty when time runs out; a connection error is inside it and is passed on
  // as it is.
  if (!r) co_return fail("timed out");
  co_return std::move(*r);
}

}  // namespace

// Returns the first direct connection to succeed, or else one through the relay. An empty address
// list goes straight to the relay. The tasks it starts share the Race, so they may outlast this
// call.
Task<Result<Connected>> Node::connect_any(std::vector<udp::endpoint> addrs,
                                          std::optional<Relay> relay, ConnectTimings timings) const {
  // Cancellation is checked by hand below. If co_await threw instead, the function would leave
  // without stopping the tasks it started.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = std::make_shared<Race>();
  if (!addrs.empty()) {
    {
      auto& sig = *race->signals.emplace_back(std::make_unique<asio::cancellation_signal>());
      // Punching runs beside the attempts, so that address translators on the way may let the
      // partner's packets in. The handler captures race to keep the signal alive as long as the
      // task.
      asio::co_spawn(strand, punch(addrs, timings.punch),
                     asio::bind_cancellation_slot(sig.slot(), [race](std::exception_ptr) {}));
    }
    for (const auto& addr : addrs) {
      auto& sig = *race->signals.emplace_back(std::make_unique<asio::cancellation_signal>());
      asio::co_spawn(
          strand, attempt(*s_->endpoint, addr, timings.attempt),
          asio::bind_cancellation_slot(
              sig.slot(), [race](std::exception_ptr, Result<std::unique_ptr<Connection>> r) {
                {
                  std::lock_guard lock(race->m);
                  // Failed attempts count too, since the loop below waits for all of them. A
                  // connection that succeeds after the winner is dropped with its result.
                  ++race->finished;
                  if (r && *r && !race->winner) race->winner = std::move(*r);
                }
                race->w.wake();
              }));
    }
    for (;;) {
      // Read before the state is checked and then handed to wait, so that a wake between the check
      // and the wait is not lost.
      const auto seen = race->w.generation();
      {
        std::lock_guard lock(race->m);
        // Checked before the count, because the last attempt to finish may be the one that won.
        if (race->winner) {
          race->stop_all(strand, race);
          co_return Connected{std::move(race->winner), false};
        }
        if (race->finished == addrs.size()) break;
      }
      const bool cancelled =
          (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
      if (cancelled || !co_await race->w.wait(seen)) {
        race->stop_all(strand, race);
        co_return fail("connect cancelled");
      }
    }
    // All attempts have ended without a winner, but the punching may still be running.
    race->stop_all(strand, race);
  }
  if (!relay) co_return fail("could not reach the partner directly and no relay is available");
  // The relay has to see the token before the connection's first packets, so this runs to its end
  // first. It also returns normally when cancelled, hence the check that follows.
  co_await relay_bind(relay);
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return fail("connect cancelled");
  auto r = co_await async::with_timeout(
      s_->endpoint->connect(relay->addr, std::string(kPeerServerName)), timings.relay);
  if (!r) co_return fail("timed out connecting through the relay");
  // Here the timeout is already ruled out, and what remains is the error of the connection itself.
  if (!*r) co_return std::unexpected(std::move(r->error()));
  // The flag tells the caller that the connection runs through the relay.
  co_return Connected{std::move(**r), true};
}

namespace node {

// Finds the machine's own IPv4 address by asking the system which one it would send from. Returns
// at most one address, joined with the caller's port and not that of the probing socket, and an
// empty list on any failure.
std::vector<udp::endpoint> lan_addrs(std::uint16_t port) {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  // Any address outside the local network: a UDP connect sends nothing, it only picks the route.
  if (!ec) s.connect(udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 9), ec);
  if (ec) return {};
  auto local = s.local_endpoint(ec);
  if (ec) return {};
  const auto ip = local.address();
  // An unspecified or loopback address would be of no use to another machine.
  if (ip.is_unspecified() || ip.is_loopback()) return {};
  return {udp::endpoint(ip, port)};
}

}  // namespace node
}  // namespace tervalon::transport
