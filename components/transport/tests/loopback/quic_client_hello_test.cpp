// ClientHellos no proper client sends, in correctly protected Initial packets, against an
// accepting endpoint: refused with the right TLS alert, and the endpoint keeps serving.
#include <gtest/gtest.h>
#include <poll.h>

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

// The next datagram from `from` within 10 s; empty when none comes.
std::vector<std::uint8_t> next_datagram(udp::socket& sock, const udp::endpoint& from) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{sock.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint sender;
    boost::system::error_code ec;
    const auto n = sock.receive_from(asio::buffer(buf), sender, 0, ec);
    if (ec || sender != from) continue;
    buf.resize(n);
    return buf;
  }
}

// Initials of any version but 1, the QUIC drafts and the v2 draft the library also speaks
// included, are answered with a Version Negotiation packet that offers version 1 alone, when
// their datagram is as large as a first flight; version 1 is served as before.
TEST(QuicClientHello, OtherVersionsAreToldTheOneWeSpeak) {
  struct Case {
    std::string name;
    std::uint32_t version;
  };
  const std::vector<Case> cases = {
      {"draft 29", 0xff00001d}, {"draft 30", 0xff00001e}, {"draft 31", 0xff00001f},
      {"draft 32", 0xff000020}, {"v2 draft", 0x709a50c4}, {"version 2", 0x6b3343cf},
      {"a reserved version", 0x1a2a3a4a},
  };
  const std::string peer(kPeerAlpn);
  asio::io_context io;
  auto server = Endpoint::create(bind_loopback(io), peer_server_config(test_transport()).value(),
                                 peer_client_config(test_transport()).value())
                    .value();
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  udp::socket raw = bind_loopback(io);
  auto with_version = [](std::vector<std::uint8_t> d, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[1 + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    return d;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A short datagram is not answered (an answer would outweigh it); the full one is, and first.
    InitialClient small, full;
    auto cut = with_version(small.initial(small.client_hello(peer, true)), tc.version);
    cut.resize(1000);
    raw.send_to(asio::buffer(cut), server.local_endpoint());
    raw.send_to(asio::buffer(with_version(full.initial(full.client_hello(peer, true)), tc.version)),
                server.local_endpoint());
    const auto vn = next_datagram(raw, server.local_endpoint());
    ASSERT_GE(vn.size(), 7u);
    EXPECT_TRUE(vn[0] & 0x80);
    EXPECT_EQ(std::vector<std::uint8_t>(vn.begin() + 1, vn.begin() + 5), std::vector<std::uint8_t>(4, 0));
    // Its source ID is the destination ID the client chose; then the versions on offer.
    const std::size_t dcid_len = vn[5];
    ASSERT_GE(vn.size(), 7 + dcid_len);
    const std::size_t scid_len = vn[6 + dcid_len];
    const std::size_t list = 7 + dcid_len + scid_len;
    ASSERT_GE(vn.size(), list);
    EXPECT_EQ(std::vector<std::uint8_t>(vn.begin() + 7 + dcid_len, vn.begin() + list), full.dcid());
    EXPECT_EQ(std::vector<std::uint8_t>(vn.begin() + list, vn.end()), (std::vector<std::uint8_t>{0, 0, 0, 1}));
  }
  // Version 1 gets its ServerHello.
  InitialClient client;
  const auto reply = client.exchange(raw, server.local_endpoint(), client.client_hello(peer, true));
  EXPECT_TRUE(!reply.crypto.empty() && reply.crypto[0] == 2);
  EXPECT_EQ(server.stats().pending_handshakes, 1u);
  server.close();
  work.reset();
  io.stop();
  loop.join();
}

}  // namespace
}  // namespace tervalon::transport::testing
