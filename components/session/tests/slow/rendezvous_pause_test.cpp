// The rendezvous client's reconnection rhythm in real time: after cycles that never register,
// the pauses are 1 s and then 2 s.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "tervalon/session/rendezvous.h"

namespace tervalon::session {
namespace {

using namespace std::chrono_literals;
namespace rz = rendezvous;

TEST(RendezvousPauses, RealTimePausesDoubleAfterFailedCycles) {
  asio::thread_pool io{2};
  auto node = transport::Node::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(node) << node.error().to_string();
  // A malformed key ends every cycle at once, so the gaps between pauses are the pauses.
  rz::RendezvousConfig config{"127.0.0.1:9", "", "444555666", "box", {}};
  // Each pause's length and the moment it began, taken by the client itself: a reader of the
  // status would add its own delays on a busy machine.
  struct Pause {
    std::chrono::milliseconds length;
    std::chrono::steady_clock::time_point at;
  };
  struct Seen {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<Pause> pauses;
  };
  auto seen = std::make_shared<Seen>();
  rz::Timing timing;  // the real pauses
  timing.on_pause = [seen](std::chrono::milliseconds length) {
    std::lock_guard lock(seen->mu);
    seen->pauses.push_back({length, std::chrono::steady_clock::now()});
    seen->changed.notify_all();
  };
  auto client = rz::RendezvousClient::start(io.get_executor(), *node, config, {}, timing);
  auto rx = client->status();
  // What ends the cycles.
  auto status = rx.current();
  while (status.kind != rz::ServerStatus::Kind::Offline) {
    auto next = asio::co_spawn(io, async::with_timeout(rx.changed(), 60s), asio::use_future).get();
    ASSERT_TRUE(next && *next);
    status = **next;
  }
  EXPECT_EQ(status.text, "invalid server key");

  std::vector<Pause> pauses;
  {
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->changed.wait_for(lock, 60s, [&] { return seen->pauses.size() >= 3; }));
    pauses = seen->pauses;
  }
  EXPECT_EQ(pauses[0].length, 1s);
  EXPECT_EQ(pauses[1].length, 2s);
  // Each pause is waited out in real time; later is allowed on a busy machine, but not a whole
  // pause later.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto gap = pauses[i + 1].at - pauses[i].at;
    EXPECT_GE(gap, pauses[i].length) << i;
    EXPECT_LT(gap, 2 * pauses[i].length) << i;
  }
  client.reset();
  io.stop();
  io.join();
}

}  // namespace
}  // namespace tervalon::session
