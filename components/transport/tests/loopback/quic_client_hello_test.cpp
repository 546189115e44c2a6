// ClientHellos no proper client sends, in correctly protected Initial packets, against an
// accepting endpoint: refused with the right TLS alert, and the endpoint keeps serving.
#include <gtest/gtest.h>

#include "quic_fixture.h"
#include "tervalon/transport/testing/initial.h"

namespace tervalon::transport::testing {
namespace {

constexpr std::uint64_t kMissingExtension = 0x100 + 109;  // the TLS alert as a transport error
constexpr std::uint64_t kNoApplicationProtocol = 0x100 + 120;

TEST(QuicClientHello, RefusesWhatLacksTransportParametersAndKeepsServing) {
  struct Case {
    std::string name;
    bool always_retry;
    std::string alpn;
    bool transport_params;
    std::optional<std::uint64_t> close;  // none: the handshake goes on (a ServerHello comes)
  };
  const std::string peer(kPeerAlpn);
  const std::vector<Case> cases = {
      {"no transport parameters", false, peer, false, kMissingExtension},
      {"no transport parameters after a Retry", true, peer, false, kMissingExtension},
      {"another protocol", false, "h3", false, kNoApplicationProtocol},
      {"a proper hello", false, peer, true, std::nullopt},
      {"a proper hello after a Retry", true, peer, true, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    EndpointOptions o;
    o.always_retry = tc.always_retry;
    auto server = Endpoint::create(bind_loopback(io), peer_server_config(test_transport()).value(),
                                   peer_client_config(test_transport()).value(), o)
                      .value();
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });

    udp::socket raw = bind_loopback(io);
    InitialClient client;
    const auto reply =
        client.exchange(raw, server.local_endpoint(), client.client_hello(tc.alpn, tc.transport_params));
    work.reset();
    io.stop();
    loop.join();

    EXPECT_EQ(reply.retry, tc.always_retry);
    EXPECT_TRUE(reply.opened);
    EXPECT_EQ(reply.close_code, tc.close);
    // Refused before TLS answered anything; otherwise answered with a ServerHello (type 2).
    if (tc.close) {
      EXPECT_TRUE(reply.crypto.empty());
    } else {
      ASSERT_FALSE(reply.crypto.empty());
      EXPECT_EQ(reply.crypto[0], 2);
    }

    // Still alive and serving: an honest client gets in.
    io.restart();
    auto dialer = make_endpoint(io, test_transport(), false);
    run_for(io, [&]() -> Task<void> {
      auto p = co_await connect_pair(server, dialer);
      EXPECT_TRUE(p.client && p.server);
    }());
    server.close();
    dialer.close();
    io.restart();
    io.poll();
  }
}

}  // namespace
}  // namespace tervalon::transport::testing
