// The rendezvous client's reconnection rhythm in real time: after cycles that never register,
// the pauses are 1 s and then 2 s.
#include <gtest/gtest.h>

#include "tervalon/session/rendezvous.h"

namespace tervalon::session {
namespace {

using namespace std::chrono_literals;
namespace rz = rendezvous;

TEST(RendezvousPauses, RealTimePausesDoubleAfterFailedCycles) {
  asio::thread_pool io{2};
  auto node = transport::Node::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(node) << node.error().to_string();
  // A malformed key ends every cycle at once, so the gaps between failures are the pauses.
  rz::RendezvousConfig config{"127.0.0.1:9", "", "444555666", "box", {}};
  const auto started = std::chrono::steady_clock::now();
  auto client = rz::RendezvousClient::start(io.get_executor(), *node, config, {});
  auto rx = client->status();

  // Cycles fail at about 0, 1 and 3 s after the start; the first may pass before the reader
  // exists, so only the later ones are timed.
  std::vector<std::chrono::steady_clock::duration> failures;
  while (failures.size() < 2 && std::chrono::steady_clock::now() - started < 60s) {
    auto next = asio::co_spawn(io, async::with_timeout(rx.changed(), 60s), asio::use_future).get();
    ASSERT_TRUE(next && *next);
    const auto at = std::chrono::steady_clock::now() - started;
    if ((*next)->kind == rz::ServerStatus::Kind::Offline && at > 500ms) {
      EXPECT_EQ((*next)->text, "invalid server key");
      failures.push_back(at);
    }
  }
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_GE(failures[0], 950ms);
  // Later is allowed on a busy machine, but not a whole pause later.
  EXPECT_LT(failures[0], 1950ms);
  EXPECT_GE(failures[1] - failures[0], 1950ms);
  EXPECT_LT(failures[1] - failures[0], 2950ms);
  client.reset();
  io.stop();
  io.join();
}

}  // namespace
}  // namespace tervalon::session
