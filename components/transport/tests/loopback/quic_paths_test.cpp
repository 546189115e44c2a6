// A node bound to 0.0.0.0 answers from the address it was dialled at.
#include <gtest/gtest.h>

#include "quic_fixture.h"
#include "tervalon/transport/node.h"

namespace tervalon::transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// One wildcard host serves all the cases, and each case dials it from a fresh controller node. A
// reply sent from another local address than the one dialled would break the handshake or the
// address check.
TEST(QuicPaths, WildcardHostIsReachedAtEveryLocalAddress) {
  struct Case {
    std::string controller_bind;  // where the dialling node is bound
    std::string target;           // the host's address it dials
    bool connect_any;             // through Node::connect_any, else the endpoint directly
  };
  std::vector<Case> cases;
  // Two binds, two targets and two ways to dial give 2 x 2 x 2 = 8 cases.
  for (std::string bind : {"127.0.0.1", "0.0.0.0"}) {
    for (std::string target : {"127.0.0.1", "127.0.0.2"}) {
      for (bool any : {false, true}) cases.push_back({bind, target, any});
    }
  }
  asio::io_context io;
  auto host = Node::bind(io.get_executor(), udp::endpoint(asio::ip::address_v4::any(), 0),
                         test_transport())
                  .value();
  // Port 0 let the system choose, so the real port is read back here. Each case joins it to its
  // own target, as the host's bound address is only the wildcard.
  const auto port = host.local_addr().value().port();
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} -> {} {}", tc.controller_bind, tc.target,
                             tc.connect_any ? "connect_any" : "connect"));
    auto controller = Node::bind(io.get_executor(),
                                 udp::endpoint(asio::ip::make_address(tc.controller_bind), 0),
                                 test_transport())
                          .value();
    const udp::endpoint target(asio::ip::make_address(tc.target), port);
    run_for(io, [&]() -> Task<void> {
      // Brings both ways of dialling to one result type, so the checks below are shared. A relayed
      // connection would say nothing about the local address, hence the check on relayed.
      auto dial = [&]() -> Task<Result<std::unique_ptr<Connection>>> {
        if (!tc.connect_any) co_return co_await controller.endpoint().connect(target, "tervalon");
        std::vector<udp::endpoint> addrs{target};
        auto r = co_await controller.connect_any(std::move(addrs), std::nullopt);
        if (!r) co_return std::unexpected(r.error());
        EXPECT_FALSE(r->relayed);
        co_return std::move(r->connection);
      };
      // Dial and accept must run together, because the handshake needs both ends on this one loop.
      auto [c, s] = co_await (dial() && host.endpoint().accept());
      CO_ASSERT(c.has_value());
      CO_ASSERT(s.has_value());
      EXPECT_EQ((*c)->remote_address(), target);
      // Data both ways on the path.
      auto bi = co_await (*c)->open_bi();
      CO_ASSERT(bi.has_value());
      CO_ASSERT((co_await bi->send->write_all(bytes_of("ping"))).has_value());
      CO_ASSERT(bi->send->finish().has_value());
      auto got = co_await (*s)->accept_bi();
      CO_ASSERT(got.has_value());
      EXPECT_EQ((co_await read_all(*got->recv)).value(), "ping");
      CO_ASSERT((co_await got->send->write_all(bytes_of("pong"))).has_value());
      CO_ASSERT(got->send->finish().has_value());
      EXPECT_EQ((co_await read_all(*bi->recv)).value(), "pong");
    }(), 10s);
  }
}

}  // namespace
}  // namespace tervalon::transport::testing
