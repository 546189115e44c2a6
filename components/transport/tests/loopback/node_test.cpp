/*
 * Exercises the node over real UDP sockets on the loopback address and judges it by the datagrams
 * that arrive, the connections that result and the time taken. Plain sockets stand in for partners
 * that never answer, while proxies and a small relay stand between two real nodes. The network
 * tests run the node's coroutines to their end on a single io_context with run_for. Datagrams wait
 * in the kernel's socket buffer meanwhile, so a test can read them afterwards and count them.
 */
#include "tervalon/transport/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quic_fixture.h"
#include "udp_relays.h"

namespace tervalon::transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using ::testing::HasSubstr;

// An IPv4 address, so nodes bound to it are IPv4 too; the "localhost" cases below rely on that to
// get 127.0.0.1.
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Port 0 lets the system pick a free port, so nodes in one test don't collide; callers read the
// real one from local_addr().
Node bind_node(asio::io_context& io) {
  return Node::bind(io.get_executor(), udp::endpoint(kLoopback, 0), test_transport()).value();
}

// Counts what arrives at a plain UDP socket.
struct Sink {
  explicit Sink(asio::io_context& io) : sock(io, udp::endpoint(kLoopback, 0)) {
    // Without this, drain() would block the thread on an empty socket, and the io_context runs on
    // that same thread.
    sock.non_blocking(true);
  }
  // Takes what has arrived so far without waiting, one string for each datagram, and leaves the
  // socket empty, so a later call returns only newer arrivals. The strings are built with a length
  // because payloads may contain zero bytes.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char buf[2048];
    boost::system::error_code ec;
    for (;;) {
      udp::endpoint from;
      auto n = sock.receive_from(asio::buffer(buf), from, 0, ec);
      // The usual way out is the would-block error of an empty socket.
      if (ec) break;
      out.emplace_back(buf, n);
    }
    return out;
  }
  udp::endpoint addr() const { return sock.local_endpoint(); }
  udp::socket sock;
};

TEST(Node, BindReportsABusyPortAndBindOrAnyFallsBack) {
  asio::io_context io;
  auto first = bind_node(io);
  const auto taken = first.local_addr().value();
  EXPECT_NE(taken.port(), 0);
  auto again = Node::bind(io.get_executor(), taken, test_transport());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(),
            fmt::format("could not bind UDP 127.0.0.1:{}: Address already in use", taken.port()));
  auto fallback = Node::bind_or_any(io.get_executor(), taken, test_transport()).value();
  const auto got = fallback.local_addr().value();
  EXPECT_EQ(got.address(), taken.address());
  EXPECT_NE(got.port(), 0);
  EXPECT_NE(got.port(), taken.port());
  // The port is still taken here, yet the message is about the missing executor, so that check
  // comes before the attempt to bind.
  EXPECT_EQ(Node::bind({}, taken).error().to_string(), "no async runtime");
}

TEST(Node, ResolvesTypedAddresses) {
  struct Case {
    std::string text;
    std::uint16_t port;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"  10.0.0.7  ", 21118, "10.0.0.7:21118"},
      {"10.0.0.7:5000", 21118, "10.0.0.7:5000"},
      {"::1", 21116, "[::1]:21116"},
      {"[fe80::1]:21118", 1, "[fe80::1]:21118"},
      {"localhost", 21118, "127.0.0.1:21118"},
      {"localhost:4000", 21118, "127.0.0.1:4000"},
  };
  asio::io_context io;
  auto node = bind_node(io);
  for (const auto& tc : cases) {
    // The node's form resolves names for its own family (IPv4 here).
    auto r = run_for(io, node.resolve(tc.text, tc.port));
    ASSERT_TRUE(r.has_value()) << tc.text << ": " << r.error().to_string();
    auto ep = *r;
    auto text = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                     : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    EXPECT_EQ(text, tc.expect) << tc.text;
  }
  // Names under .invalid are reserved never to exist, so this fails on any properly set up
  // resolver.
  auto unknown = run_for(io, resolve_with_port("no-such-host.invalid", 21118));
  EXPECT_FALSE(unknown.has_value());
}

TEST(Node, PunchAndRelayBindSendTheirDatagrams) {
  asio::io_context io;
  auto node = bind_node(io);
  Sink t1(io), t2(io), t3(io);
  // Two passes over the targets fit into 250 ms and one into 50 ms, which gives the counts of 2
  // and 1 checked below.
  run_for(io, node.punch({t1.addr(), t2.addr(), t3.addr()}, 250ms));
  for (auto* t : {&t1, &t2, &t3}) {
    EXPECT_EQ(t->drain(), std::vector<std::string>(2, std::string("TVPUNCH")));
  }
  run_for(io, node.punch({t1.addr()}, 50ms));
  EXPECT_EQ(t1.drain().size(), 1u);
  run_for(io, node.punch({}, 50ms));  // only waits

  const auto start = std::chrono::steady_clock::now();
  run_for(io, node.relay_bind(Relay{t2.addr(), {'t', 'o', 'k', 0, 1}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 170ms);
  // The datagram is "TVRL" followed by the raw token, 4 + 5 = 9 bytes. The explicit length matters
  // because the token holds a zero byte, at which a plain literal would be cut. Three copies are
  // sent, with pauses that add up to the 170 ms checked above.
  EXPECT_EQ(t2.drain(), std::vector<std::string>(3, std::string("TVRLtok\0\1", 9)));
  // With no relay there is nothing to send; the check is that the call returns.
  run_for(io, node.relay_bind(std::nullopt));
}

// connect_any leaves its punching running after it returns; the handle it was called on may be
// moved or dropped by then.
TEST(Node, PunchingAndRelayBindingOutliveTheHandleTheyWereStartedFrom) {
  asio::io_context io;
  Sink t(io);
  auto node = std::make_optional(bind_node(io));
  // These coroutines don't start until run_for drives them, by which time the handle has been
  // moved from and destroyed. They must therefore hold what they need themselves and not reach
  // back through `node`.
  auto punching = node->punch({t.addr()}, 250ms);
  auto binding = node->relay_bind(Relay{t.addr(), {'t'}});
  Node moved = std::move(*node);  // the old handle has no state now
  node.reset();
  run_for(io, std::move(punching));
  run_for(io, std::move(binding));
  auto got = t.drain();
  // Both tasks send to the same sink, so the datagrams are counted by content.
  EXPECT_EQ(std::count(got.begin(), got.end(), "TVPUNCH"), 2);
  EXPECT_EQ(std::count(got.begin(), got.end(), "TVRLt"), 3);
}

TEST(Node, RawDatagramsAndJunkAreNeverAnswered) {
  asio::io_context io;
  auto node = bind_node(io);
  Sink probe(io);
  auto target = node.local_addr().value();
  std::vector<std::vector<std::uint8_t>> junk = {
      bytes_of("TVPUNCH"),
      bytes_of("TVRL-some-relay-token-that-is-fairly-long-0123456789"),
      std::vector<std::uint8_t>(1200, 0x41),  // short header, unknown connection ID
      pattern(1300, 7),
  };
  // A long-header Initial of an unknown version too short for a first flight: no version
  // negotiation either (a full-sized one gets it, see QuicClientHello).
  std::vector<std::uint8_t> initial(1199, 0);
  // 0xc0 marks a long header of type Initial, the next four bytes are the version and the 8 is the
  // length of the destination connection ID. At 1199 bytes the datagram is one short of the 1200
  // that QUIC requires of a client's first flight.
  initial[0] = 0xc0;
  initial[1] = 0x1a; initial[2] = 0x2a; initial[3] = 0x3a; initial[4] = 0x4a;
  initial[5] = 8;
  junk.push_back(initial);
  for (const auto& j : junk) probe.sock.send_to(asio::buffer(j), target);
  // The node handles the junk only while the io_context runs, so the silence checked next covers
  // these 200 ms.
  run_for(io, async::sleep_for(200ms));
  EXPECT_TRUE(probe.drain().empty());
  // The node still serves QUIC afterwards.
  auto other = bind_node(io);
  auto c = run_for(io, other.endpoint().connect(target, "tervalon"));
  EXPECT_TRUE(c.has_value());
}

TEST(Node, ConnectAnyTakesTheFastestCandidate) {
  asio::io_context io;
  auto host = bind_node(io);
  auto controller = bind_node(io);
  UdpProxy fast(io, host.local_addr().value(), 50ms);
  UdpProxy slow(io, host.local_addr().value(), 400ms);
  Sink dead(io);
  run_for(io, [&]() -> Task<void> {
    // Keeps the host accepting while the candidates race. It is not expected to end by itself; the
    // || below cancels it once the attempt is done.
    auto accept_loop = [&]() -> Task<void> {
      for (;;) {
        auto c = co_await host.endpoint().accept();
        if (!c) co_return;
        (void)co_await (*c)->closed();
      }
    };
    auto attempt = [&]() -> Task<Result<Connected>> {
      std::vector<udp::endpoint> candidates{slow.address(), dead.addr(), fast.address()};
      co_return co_await controller.connect_any(std::move(candidates), std::nullopt);
    };
    auto r = co_await (attempt() || accept_loop());
    // Index 0 means that the attempt finished first; index 1 would mean that the host had stopped
    // accepting.
    CO_ASSERT(r.index() == 0);
    auto& got = std::get<0>(r);
    CO_ASSERT(got.has_value());
    EXPECT_FALSE(got->relayed);
    // Both proxies lead to the same host, so only the remote address tells which path won.
    EXPECT_EQ(got->connection->remote_address(), fast.address());
    // Punching went on alongside until the winner was found.
    auto punches = dead.drain();
    EXPECT_GE(punches.size(), 1u);
    // The silent candidate may also receive dial packets, but a punch must be the first thing to
    // reach it.
    EXPECT_EQ(punches.front(), "TVPUNCH");
    // A punch already sent, or one more from a pass whose timer had fired as the winner came,
    // may still arrive; after that the punching has stopped.
    co_await async::sleep_for(300ms);
    (void)dead.drain();
    // Two passes fit into 250 ms, as tested above, so punching that was still going on would show
    // up within this wait.
    co_await async::sleep_for(500ms);
    auto later = dead.drain();  // the abandoned attempt may still say goodbye, but no punches
    EXPECT_EQ(std::count(later.begin(), later.end(), std::string("TVPUNCH")), 0);
  }());
}

TEST(Node, ConnectAnyFailsWithoutCandidatesOrRelay) {
  asio::io_context io;
  auto controller = bind_node(io);
  Sink dead1(io), dead2(io);
  ConnectTimings quick{300ms, 300ms, 200ms};
  // An empty candidate list and a list of silent candidates must end with the same message.
  auto none = run_for(io, controller.connect_any({}, std::nullopt, quick));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "could not reach the partner directly and no relay is available");
  const auto start = std::chrono::steady_clock::now();
  auto dead = run_for(io, controller.connect_any({dead1.addr(), dead2.addr()}, std::nullopt, quick));
  ASSERT_FALSE(dead.has_value());
  EXPECT_EQ(dead.error().to_string(), "could not reach the partner directly and no relay is available");
  // The attempts' limit ended them, not the handshake time-out (10 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST(Node, ConnectAnyFallsBackToTheRelay) {
  asio::io_context io;
  auto host = bind_node(io);
  auto controller = bind_node(io);
  TestRelay relay(io);
  Sink dead(io);
  // The zero and 0xff bytes check that the token travels as raw bytes and not as text.
  const std::vector<std::uint8_t> token = {'r', '-', 0x00, 0xff, 0x10};
  ConnectTimings quick{200ms, 3000ms, 100ms};
  run_for(io, [&]() -> Task<void> {
    // Named, not temporaries: g++ 12 destroys some brace-initialised temporaries of a co_await
    // expression twice.
    Relay at_relay{relay.address(), token};
    co_await host.relay_bind(at_relay);
    std::vector<udp::endpoint> candidates{dead.addr()};
    // The accept and the connect run together, since the connection needs both ends to take part.
    auto [accepted, connected] = co_await (host.endpoint().accept() &&
                                           controller.connect_any(std::move(candidates), at_relay, quick));
    CO_ASSERT(connected.has_value());
    EXPECT_TRUE(connected->relayed);
    EXPECT_EQ(connected->connection->remote_address(), relay.address());
    CO_ASSERT(accepted.has_value());
    (*accepted)->lift_limits();  // the host would, once the controller has signed in
    // Three datagrams from the host's relay_bind and three more from the controller, which binds
    // with the same token inside connect_any.
    EXPECT_EQ(relay.binds(), 6u);
    // End to end through the relay.
    auto s = (co_await connected->connection->open_uni()).value();
    EXPECT_TRUE((co_await s->write_all(bytes_of("via relay"))).has_value());
    // Without the finish, read_all on the other end would keep waiting for more.
    EXPECT_TRUE(s->finish().has_value());
    auto r = (co_await (*accepted)->accept_uni()).value();
    EXPECT_EQ((co_await read_all(*r)).value(), "via relay");
  }());
}

TEST(Node, RelayThatNeverAnswersTimesOut) {
  asio::io_context io;
  auto controller = bind_node(io);
  Sink black_hole(io);
  ConnectTimings quick{200ms, 300ms, 100ms};
  // With no direct candidates the relay is the only way left, so the error names the relay and not
  // the partner.
  auto r = run_for(io, controller.connect_any({}, Relay{black_hole.addr(), {'x'}}, quick));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "timed out connecting through the relay");
  auto got = black_hole.drain();  // the bind datagrams, then the dial's Initial packets
  EXPECT_EQ(std::count(got.begin(), got.end(), std::string("TVRLx")), 3);
  // Three binds plus at least one dial packet, which shows that the controller did dial through
  // the relay and didn't just wait.
  EXPECT_GE(got.size(), 4u);
}

TEST(Node, LanAddressIsNeverLoopback) {
  auto addrs = node::lan_addrs(4242);
  // An empty list is allowed, since a machine may have no network besides loopback; the checks
  // below then have nothing to look at.
  ASSERT_LE(addrs.size(), 1u);
  for (const auto& a : addrs) {
    EXPECT_EQ(a.port(), 4242);
    EXPECT_FALSE(a.address().is_loopback());
    EXPECT_FALSE(a.address().is_unspecified());
  }
}

}  // namespace
}  // namespace tervalon::transport::testing
