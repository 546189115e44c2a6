/*
 * Checks the coroutine helpers for timeouts and blocking work, and that a strand is still
 * recognised after a coroutine changes threads. Most tests hand a task to run, which drives an
 * io_context on the test's own thread until the task has ended.
 */
#include "tervalon/base/async.h"

#include <gtest/gtest.h>

#include <thread>

namespace tervalon {
namespace {

using namespace std::chrono_literals;

// An exception from the task is rethrown by the completion handler and leaves through io.run(), so
// out is read only after it was filled. Each call needs a fresh context, because run() leaves the
// old one stopped.
template <class T>
T run(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> Task<void> { out.emplace(co_await std::move(task)); },
                 [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  return std::move(*out);
}

TEST(Async, TimeoutCancelsTheSlowSide) {
  asio::io_context io;
  auto slow = []() -> Task<int> {
    co_await async::sleep_for(10s);
    co_return 1;
  };
  auto start = async::Clock::now();
  auto r = run(io, async::with_timeout(slow(), 20ms));
  EXPECT_FALSE(r.has_value());
  // Far above the 20 ms limit, to allow for a slow machine, yet well below the 10 s sleep.
  EXPECT_LT(async::Clock::now() - start, 5s);

  asio::io_context io2;
  auto fast = []() -> Task<int> { co_return 7; };
  EXPECT_EQ(run(io2, async::with_timeout(fast(), 5s)), std::optional<int>(7));
}

TEST(Async, BlockingWorkRunsOffTheCallerAndComesBack) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto caller = std::this_thread::get_id();
  std::thread::id worker, resumed;
  auto task = [&]() -> Task<int> {
    int v = co_await async::run_blocking(pool, [&] {
      worker = std::this_thread::get_id();
      return 41;
    });
    resumed = std::this_thread::get_id();
    co_return v + 1;
  };
  EXPECT_EQ(run(io, task()), 42);
  EXPECT_NE(worker, caller);
  // io.run() runs on the calling thread, so the coroutine must continue there after the pool has
  // done the work.
  EXPECT_EQ(resumed, caller);

  asio::io_context io2;
  auto throwing = [&]() -> Task<int> {
    try {
      co_await async::run_blocking(pool, [] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "boom" ? 1 : 0;
    }
    co_return 0;
  };
  EXPECT_EQ(run(io2, throwing()), 1);
  pool.join();
}

// Counts live copies, so a double destruction shows as a negative count.
struct Tracked {
  static inline int live = 0;
  // Long enough to need heap memory in the usual string implementations, so each payload owns an
  // allocation.
  std::string payload = std::string(64, 'x');
  Tracked() { ++live; }
  Tracked(const Tracked& o) : payload(o.payload) { ++live; }
  Tracked(Tracked&& o) noexcept : payload(std::move(o.payload)) { ++live; }
  ~Tracked() { --live; }
};

TEST(Async, BlockingWorkOwningCapturesIsDestroyedOnce) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto task = [&]() -> Task<std::size_t> {
    auto work = [t = Tracked()] { return t.payload.size(); };
    std::size_t n = co_await async::run_blocking(pool, std::move(work));
    co_return n;
  };
  EXPECT_EQ(run(io, task()), 64u);
  // Joining first makes sure that the pool thread has destroyed whatever it held before the count
  // is read.
  pool.join();
  EXPECT_EQ(Tracked::live, 0);
}

// A coroutine resumed on another thread must see that thread's state: asio's strands and
// scheduler keep theirs in thread-locals, and a compiler that kept the first thread's address
// across the suspension (clang 16 does, when the access is inlined) mixes two threads' state.
TEST(Async, ACoroutineResumedOnAnotherThreadSeesItsStrand) {
  // Several threads, so that successive posts to the strand can resume the coroutine on different
  // ones.
  asio::thread_pool pool(4);
  auto strand = asio::make_strand(pool.get_executor());
  auto hops = [strand]() -> Task<int> {
    int wrong = 0;
    for (int i = 0; i < 2000; ++i) {
      co_await asio::post(strand, asio::use_awaitable);
      if (!strand.running_in_this_thread()) ++wrong;
    }
    co_return wrong;
  };
  // The strand is served by the pool, so this thread can block on the future.
  EXPECT_EQ(asio::co_spawn(strand, hops(), asio::use_future).get(), 0);
  pool.join();
}

}  // namespace
}  // namespace tervalon
