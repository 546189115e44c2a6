// Keep-alive and idle time-out with the real 5 s / 20 s settings.

#include <gtest/gtest.h>

#include "../loopback/quic_fixture.h"
#include "../loopback/udp_relays.h"

namespace tervalon::transport::testing {
namespace {

TEST(QuicRealTime, KeepAliveHoldsIdleConnectionsAndADeadPeerTimesOut) {
  asio::io_context io;
  auto t = transport_config();  // keep-alive 5 s, idle time-out 20 s
  auto a = make_endpoint(io, t);
  auto b = make_endpoint(io, t);
  UdpProxy proxy(io, a.local_endpoint());
  run_for(io, [&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto idle = co_await connect_pair(a, b);
    auto [s, c] = co_await (a.accept() && b.connect(proxy.address(), "tervalon"));
    CO_ASSERT(c.has_value() && s.has_value());
    auto doomed = std::move(*c);
    co_await async::sleep_for(std::chrono::milliseconds(500));
    proxy.drop_everything();
    const auto start = std::chrono::steady_clock::now();
    auto cause = co_await doomed->closed();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(cause.kind, CloseCause::Kind::TimedOut);
    // Last packet heard just before the drop; the keep-alive sent after it restarts the clock.
    EXPECT_GE(took, std::chrono::seconds(19));
    EXPECT_LE(took, std::chrono::seconds(27));
    // The other connection sat idle longer than the idle time-out and is still open.
    EXPECT_FALSE(idle.client->close_cause().has_value());
    EXPECT_FALSE(idle.server->close_cause().has_value());
    idle.server->close(2, "bye");
    auto seen = co_await idle.client->closed();
    EXPECT_EQ(seen.to_string(), "closed by peer (code 2): bye");
  }(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace tervalon::transport::testing
