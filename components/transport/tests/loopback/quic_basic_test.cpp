/*
 * Two loopback tests that each run a server and a client endpoint as coroutines on one io_context,
 * so every wait must be a co_await that lets the other side progress. The first follows a short
 * exchange from handshake to close and checks what each side saw. The second sends a large payload
 * both ways after the server has released its TLS state. In both, a reader finishes only once its
 * peer calls finish() on the stream.
 */
#include <gtest/gtest.h>

#include "quic_fixture.h"

namespace tervalon::transport::testing {
namespace {

TEST(Quic, HandshakeStreamsAndClose) {
  asio::io_context io;
  auto a = make_endpoint(io);
  auto b = make_endpoint(io);
  run_for(io, [&]() -> Task<void> {
    auto server_side = [&]() -> Task<std::string> {
      auto conn = co_await a.accept();
      EXPECT_TRUE(conn.has_value());
      auto bi = co_await (*conn)->accept_bi();
      EXPECT_TRUE(bi.has_value());
      auto text = co_await read_all(*bi->recv);
      EXPECT_TRUE(text.has_value());
      auto reply = bytes_of("pong:" + *text);
      EXPECT_TRUE((co_await bi->send->write_all(reply)).has_value());
      EXPECT_TRUE(bi->send->finish().has_value());
      // Waits for the client's close, so the returned text carries the code and reason sent from
      // there.
      auto cause = co_await (*conn)->closed();
      co_return cause.to_string();
    };
    auto client_side = [&]() -> Task<std::string> {
      auto conn = co_await b.connect(a.local_endpoint(), "tervalon");
      EXPECT_TRUE(conn.has_value()) << conn.error().to_string();
      auto bi = co_await (*conn)->open_bi();
      EXPECT_TRUE(bi.has_value());
      EXPECT_TRUE((co_await bi->send->write_all(bytes_of("ping"))).has_value());
      EXPECT_TRUE(bi->send->finish().has_value());
      // Reading to the end before close(7) ensures the reply has fully arrived when the connection
      // goes down.
      auto text = co_await read_all(*bi->recv);
      EXPECT_TRUE(text.has_value());
      (*conn)->close(7, "bye now");
      co_return *text;
    };
    using namespace asio::experimental::awaitable_operators;
    auto [server_text, client_text] = co_await (server_side() && client_side());
    EXPECT_EQ(client_text, "pong:ping");
    EXPECT_EQ(server_text, "closed by peer (code 7): bye now");
  }());
}

// A server that drops each connection's TLS session once the handshake is done still carries
// data both ways; only the keying material is gone on its side.
TEST(Quic, ServerWithoutTlsSessionAfterHandshake) {
  asio::io_context io;
  EndpointOptions o;
  o.release_tls_after_handshake = true;
  auto t = test_transport();
  auto server = Endpoint::create(bind_loopback(io), peer_server_config(t).value(),
                                 peer_client_config(t).value(), o)
                    .value();
  // Passing false leaves out the server configuration, so this endpoint only dials.
  auto client = make_endpoint(io, t, false);
  run_for(io, [&]() -> Task<void> {
    auto p = co_await connect_pair(server, client);
    auto exported = p.server->export_keying_material("EXPORTER-test", {}, 32);
    CO_ASSERT(!exported);
    EXPECT_NE(exported.error().to_string().find("released"), std::string::npos);
    EXPECT_TRUE(p.client->export_keying_material("EXPORTER-test", {}, 32));
    // Bytes shift by one every 4096: byte 0 is 1, byte 4096 is 2, so swapped blocks would show.
    const auto big = pattern(300000);
    auto out = co_await p.client->open_bi();
    CO_ASSERT(out.has_value());
    // Nobody has accepted the stream yet, so all 300000 bytes must be taken without an application
    // reader.
    CO_ASSERT((co_await out->send->write_all(big)).has_value());
    CO_ASSERT(out->send->finish().has_value());
    auto in = co_await p.server->accept_bi();
    CO_ASSERT(in.has_value());
    auto got = co_await read_all(*in->recv);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, std::string(big.begin(), big.end()));
    CO_ASSERT((co_await in->send->write_all(big)).has_value());
    CO_ASSERT(in->send->finish().has_value());
    auto back = co_await read_all(*out->recv);
    CO_ASSERT(back.has_value());
    EXPECT_EQ(back->size(), big.size());
  }());
}

}  // namespace
}  // namespace tervalon::transport::testing
