// The real clocks behind the input block: the 5 s start-up limit and the 2 s Escape window.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "tervalon/input/actions.h"

namespace tervalon::input::actions {
namespace {

using namespace std::chrono_literals;

// A tap whose start takes as long as the test says.
struct SlowStart {
  // Guards the three flags below, which the test and the block's thread both use.
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false, closed = false, sliced = false;
};

class SlowTap final : public InputTap {
 public:
  explicit SlowTap(std::shared_ptr<SlowStart> s) : s_(std::move(s)) {}
  Status open() override {
    std::unique_lock lock(s_->mutex);
    // There is no time limit here, so the test has to set release or the block's thread would
    // never get out of open().
    s_->changed.wait(lock, [&] { return s_->release; });
    return {};
  }
  void run_slice(std::chrono::milliseconds slice,
                 const std::function<Verdict(const TapEvent&)>&) override {
    std::lock_guard lock(s_->mutex);
    s_->sliced = true;
    std::this_thread::sleep_for(slice);
  }
  void close() override {
    std::lock_guard lock(s_->mutex);
    s_->closed = true;
    s_->changed.notify_all();
  }

 private:
  std::shared_ptr<SlowStart> s_;
};

TEST(InputBlockRealTime, GivesUpAfterFiveSecondsAndTheLateBlockStopsItself) {
  auto s = std::make_shared<SlowStart>();
  auto started = std::chrono::steady_clock::now();
  // No options are passed, so the default start limit applies; release is still false, which keeps
  // open() from returning in time.
  auto block = block_local_input([] {}, std::make_unique<SlowTap>(s));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().to_string(), "the keyboard and mouse could not be blocked");
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 8s);
  std::unique_lock lock(s->mutex);
  s->release = true;
  s->changed.notify_all();
  // Waiting gives up the mutex, which lets open() wake and return and close() take its turn.
  ASSERT_TRUE(s->changed.wait_for(lock, 5s, [&] { return s->closed; }));
  // The late tap must be closed without ever running a slice, as a slice would hold back input
  // after failure was reported.
  EXPECT_FALSE(s->sliced);
}

TEST(InputBlockRealTime, EscapePressesOnTheSteadyClock) {
  std::promise<void> fired;
  BlockFilter filter([&] { fired.set_value(); });
  TapEvent escape{TapEvent::Kind::KeyDown, "Escape", 0};
  filter(escape);
  std::this_thread::sleep_for(2100ms);  // the first press ages out
  filter(escape);
  // Only two presses are recent enough at this point, so the callback must stay silent until the
  // next one.
  filter(escape);
  auto f = fired.get_future();
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  filter(escape);
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace tervalon::input::actions
