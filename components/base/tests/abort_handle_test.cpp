#include "tervalon/base/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tervalon {
namespace {

using namespace std::chrono_literals;

// Abort before, during and after the task, with the handle dropped early: the task either ends
// cancelled or finishes, and nothing touches a finished coroutine.
TEST(AbortHandle, AbortAtAnyPointIsSafe) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  std::atomic<int> finished{0}, cancelled{0};
  auto sleeper = [&](std::chrono::milliseconds d) -> Task<void> {
    try {
      co_await async::sleep_for(d);
      ++finished;
    } catch (const boost::system::system_error&) {
      ++cancelled;
    }
  };

  auto running = AbortHandle::make(io.get_executor());
  spawn(running, sleeper(10s), "sleeper");
  auto quick = AbortHandle::make(io.get_executor());
  spawn(quick, sleeper(0ms), "sleeper");
  {
    auto dropped = AbortHandle::make(io.get_executor());
    spawn(dropped, sleeper(1ms), "sleeper");
  }
  // The two short ones end on their own before the long one is aborted.
  for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       finished < 2 && std::chrono::steady_clock::now() < wait_end;)
    std::this_thread::sleep_for(1ms);
  running.abort();
  quick.abort();  // its task has already ended
  quick.abort();
  EXPECT_TRUE(quick.aborted());
  for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       (finished + cancelled < 3) && std::chrono::steady_clock::now() < wait_end;)
    std::this_thread::sleep_for(10ms);
  guard.reset();
  runner.join();
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace
}  // namespace tervalon
