// Peer paths from the server's fields, and the host's punching and relay binding towards an
// announced controller, watched from plain UDP sockets on 127.0.0.1.
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "tervalon/session/host_incoming.h"
#include "tervalon/session/rendezvous.h"
#include "tervalon/testing/io_wait.h"

namespace tervalon::session {
namespace {

using namespace std::chrono_literals;
namespace rz = rendezvous;
using asio::ip::udp;
using tervalon::testing::run_until;

// Dereferences the parse result unchecked, so the text must be a literal address with a port, IPv6
// in brackets, as in "[fe80::1]:5".
udp::endpoint ep(std::string_view text) { return *rz::parse_socket_address(text); }

TEST(RendezvousPath, BuildsCandidatesAndRelayFromTheServersFields) {
  const auto server = ep("203.0.113.9:21116");
  struct Case {
    std::string name;
    std::string public_addr;
    std::vector<std::string> lan;
    std::uint32_t relay_port;
    std::vector<std::string> want_addrs;
    std::optional<std::string> want_relay;
  };
  const std::vector<Case> cases = {
      {"lan then public", "198.51.100.7:4000", {"192.168.1.5:21118"}, 21117,
       {"192.168.1.5:21118", "198.51.100.7:4000"}, "203.0.113.9:21117"},
      {"public equal to a lan address stays in the lan position", "192.168.1.5:21118",
       {"10.0.0.2:1", "192.168.1.5:21118"}, 0, {"10.0.0.2:1", "192.168.1.5:21118"}, std::nullopt},
      {"unparseable texts are skipped", "nonsense",
       {"host.example:1", "[fe80::1]:5", "1.2.3.4", "1.2.3.4:70000"}, 0, {"[fe80::1]:5"},
       std::nullopt},
      {"no addresses at all", "", {}, 40000, {}, "203.0.113.9:40000"},
      {"relay port beyond 16 bits gives no relay", "1.1.1.1:1", {}, 70000, {"1.1.1.1:1"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = rz::path(server, "peer", c.public_addr, c.lan, {1, 2, 3}, c.relay_port);
    EXPECT_EQ(p.name, "peer");
    std::vector<std::string> got;
    for (const auto& a : p.addrs) got.push_back(rz::socket_address_text(a));
    EXPECT_EQ(got, c.want_addrs);
    // This has to be an ASSERT: the block below dereferences c.want_relay on the strength of
    // p.relay alone, so a mismatch must end the test here.
    ASSERT_EQ(p.relay.has_value(), c.want_relay.has_value());
    if (p.relay) {
      EXPECT_EQ(rz::socket_address_text(p.relay->addr), *c.want_relay);
      EXPECT_EQ(p.relay->token, (std::vector<std::uint8_t>{1, 2, 3}));
    }
  }
}

// Collects the datagrams that arrive at a few loopback sockets.
class Listener {
 public:
  // Port 0 lets the system choose a free port, which addr() then reports. The first receive is
  // queued here, but its handler runs only while the test drives the io_context.
  explicit Listener(asio::io_context& io) : socket_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    receive();
  }
  udp::endpoint addr() const { return socket_.local_endpoint(); }
  std::vector<std::string> got;

 private:
  void receive() {
    // The handler holds a raw this, so a Listener must stay at one address while a receive is
    // pending. Destroying the socket ends that receive with an error, and the early return then
    // leaves the members untouched.
    socket_.async_receive(asio::buffer(buf_), [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      // The datagram is copied out before receive() hands the same buffer to the next one. Passing
      // the length keeps any zero bytes in a token.
      got.emplace_back(buf_.data(), n);
      receive();
    });
  }
  udp::socket socket_;
  std::array<char, 2048> buf_;
};

// The listeners live on loopback, which a real host never punches.
constexpr auto kLoopbackToo = host::PunchTargets::AlsoLoopback;

TEST(PunchTargets, OnlyRoutableUnicastAddressesArePunched) {
  // The two flags are the expected answers without and with kLoopbackToo. They differ only in the
  // four loopback rows; unspecified, multicast, broadcast and reserved addresses stay refused
  // either way, as does port 0 on an otherwise good address. IPv4-mapped IPv6 addresses are judged
  // by the IPv4 address inside them.
  struct Case {
    const char* addr;
    bool punched;
    bool with_loopback;
  };
  const std::vector<Case> cases = {
      {"198.51.100.7:4000", true, true},
      {"192.168.1.5:21118", true, true},  // the same network is still worth a datagram
      {"10.0.0.2:1", true, true},
      {"169.254.3.4:5000", true, true},
      {"[2001:db8::5]:4000", true, true},
      {"[fe80::1]:5", true, true},
      {"[::ffff:198.51.100.7]:4000", true, true},
      {"127.0.0.1:4000", false, true},
      {"127.9.9.9:4000", false, true},
      {"[::1]:4000", false, true},
      {"[::ffff:127.0.0.1]:4000", false, true},
      {"0.0.0.0:4000", false, false},
      {"0.1.2.3:4000", false, false},
      {"[::]:4000", false, false},
      {"[::ffff:0.0.0.0]:4000", false, false},
      {"224.0.0.1:4000", false, false},
      {"239.255.255.250:1900", false, false},
      {"[ff02::1]:4000", false, false},
      {"[ff0e::fb]:5353", false, false},
      {"[::ffff:224.0.0.251]:5353", false, false},
      {"255.255.255.255:4000", false, false},
      {"[::ffff:255.255.255.255]:4000", false, false},
      {"240.0.0.1:4000", false, false},
      {"198.51.100.7:0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto target = ep(c.addr);
    EXPECT_EQ(host::punchable(target), c.punched);
    EXPECT_EQ(host::punchable(target, kLoopbackToo), c.with_loopback);
  }
}

class PrepareIncoming : public ::testing::Test {
 protected:
  PrepareIncoming()
      : node(transport::Node::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}).value()) {}
  // Declared before node, since node binds on this context's executor: it is built first and
  // destroyed last.
  asio::io_context io;
  transport::Node node;
};

TEST_F(PrepareIncoming, PunchesTheCandidatesAndBindsAtTheRelay) {
  Listener a(io), b(io), relay(io);
  // At most 4 preparations at once, each lasting 300 ms. The duration sets the expected number of
  // punches: three per candidate here, two in the test that uses 200 ms.
  auto prep = std::make_shared<host::Preparations>(io.get_executor(), 4, 300ms, kLoopbackToo);
  rz::IncomingRequest req{"444555666", {"", {a.addr(), b.addr()}, transport::Relay{relay.addr(), {9, 8}}}};
  ASSERT_TRUE(host::prepare_incoming(node, req, prep));
  // Nothing is sent before the caller gets control back.
  io.poll();
  EXPECT_EQ(prep->running(), 1u);
  // Waiting for running() to reach 0 is what lets the exact counts below hold, as a preparation
  // still under way could send more. The size checks cover datagrams that were sent but not yet
  // read by the listeners.
  EXPECT_TRUE(run_until(io, [&] {
    return prep->running() == 0 && a.got.size() >= 3 && b.got.size() >= 3 && relay.got.size() >= 3;
  }));
  EXPECT_EQ(a.got, std::vector<std::string>(3, "TVPUNCH"));
  EXPECT_EQ(b.got, std::vector<std::string>(3, "TVPUNCH"));
  // The bind datagram is "TVRL" followed by the raw token, so token {9, 8} makes 6 bytes.
  EXPECT_EQ(relay.got, std::vector<std::string>(3, std::string("TVRL\x09\x08", 6)));
}

TEST_F(PrepareIncoming, WithoutRelayOnlyPunchesAndWithoutCandidatesOnlyBinds) {
  Listener a(io), relay(io);
  auto prep = std::make_shared<host::Preparations>(io.get_executor(), 4, 200ms, kLoopbackToo);
  rz::IncomingRequest punch_only{"1", {"", {a.addr()}, std::nullopt}};
  rz::IncomingRequest bind_only{"2", {"", {}, transport::Relay{relay.addr(), {7}}}};
  ASSERT_TRUE(host::prepare_incoming(node, punch_only, prep));
  ASSERT_TRUE(host::prepare_incoming(node, bind_only, prep));
  // Both preparations share the 200 ms duration, yet the relay is expected to get three binds and
  // the candidate two punches: the bind count does not shrink with the shorter time.
  EXPECT_TRUE(run_until(io, [&] { return prep->running() == 0 && a.got.size() >= 2 && relay.got.size() >= 3; }));
  EXPECT_EQ(a.got, std::vector<std::string>(2, "TVPUNCH"));
  EXPECT_EQ(relay.got, std::vector<std::string>(3, std::string("TVRL\x07", 5)));
}

TEST_F(PrepareIncoming, AnnouncedLoopbackIsNotPunchedButTheRelayIsStillBound) {
  Listener a(io), b(io), relay(io);
  // Without the fourth argument loopback candidates are refused, as on a real host.
  auto prep = std::make_shared<host::Preparations>(io.get_executor(), 4, 300ms);
  const auto unspecified = udp::endpoint(asio::ip::make_address("0.0.0.0"), a.addr().port());
  const auto mapped = udp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), b.addr().port());
  rz::IncomingRequest req{
      "444555666",
      {"", {a.addr(), unspecified, mapped, b.addr()}, transport::Relay{relay.addr(), {9, 8}}}};
  ASSERT_TRUE(host::prepare_incoming(node, req, prep));
  EXPECT_TRUE(run_until(io, [&] { return prep->running() == 0 && relay.got.size() >= 3; }));
  EXPECT_TRUE(a.got.empty());
  EXPECT_TRUE(b.got.empty());
  EXPECT_EQ(relay.got, std::vector<std::string>(3, std::string("TVRL\x09\x08", 6)));
}

TEST_F(PrepareIncoming, CandidatesAndConcurrentPreparationsAreCapped) {
  // Held by pointer so that growing the vector never moves a Listener whose pending receive refers
  // to it.
  std::vector<std::unique_ptr<Listener>> listeners;
  rz::IncomingRequest req{"444555666", {}};
  // Four candidates more than the cap, each with its own socket, so that a punch beyond the cap
  // would be seen.
  for (std::size_t i = 0; i < host::kMaxIncomingCandidates + 4; ++i) {
    listeners.push_back(std::make_unique<Listener>(io));
    req.path.addrs.push_back(listeners.back()->addr());
  }
  auto prep = std::make_shared<host::Preparations>(io.get_executor(), 2, 100ms, kLoopbackToo);
  EXPECT_TRUE(host::prepare_incoming(node, req, prep));
  EXPECT_TRUE(host::prepare_incoming(node, req, prep));
  // The io_context has not run since the first two calls, so a preparation must count as running
  // from the moment it is accepted, not from its first datagram.
  EXPECT_FALSE(host::prepare_incoming(node, req, prep));  // two already running
  EXPECT_TRUE(run_until(io, [&] {
    if (prep->running() != 0) return false;
    for (std::size_t i = 0; i < host::kMaxIncomingCandidates; ++i)
      if (listeners[i]->got.size() < 2) return false;
    return true;
  }));
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    SCOPED_TRACE(i);
    // Each accepted preparation lasts 100 ms and punches a candidate once, so two of them give 2.
    // The candidates kept are the first ones in list order; the rest get nothing.
    EXPECT_EQ(listeners[i]->got.size(), i < host::kMaxIncomingCandidates ? 2u : 0u);
  }
  // Once they have ended there is room again.
  EXPECT_EQ(prep->running(), 0u);
  EXPECT_TRUE(host::prepare_incoming(node, req, prep));
  // Lets the last preparation finish while the listeners and the node still exist.
  EXPECT_TRUE(run_until(io, [&] { return prep->running() == 0; }));
}

}  // namespace
}  // namespace tervalon::session
