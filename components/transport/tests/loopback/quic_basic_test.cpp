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

}  // namespace
}  // namespace tervalon::transport::testing
