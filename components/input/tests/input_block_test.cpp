/*
 * Tests the input block in three layers: the counter that recognises three quick Escapes, the
 * filter that decides whether each event passes, and the thread that opens a tap, feeds it the
 * filter and closes it. The counter runs on a manual clock. The threaded tests use a scripted tap
 * whose shared TapScript carries queued events in and verdicts, state and slice counts out. Test
 * and tap meet only through that script's mutex and condition variable, so the tests wait for a
 * state instead of guessing at timing.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>

#include "support/recording_poster.h"
#include "tervalon/input/actions.h"

namespace tervalon::input::actions {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using Kind = TapEvent::Kind;

TEST(EscapeCounter, ThreePressesWithinTwoSeconds) {
  ManualClock clock;
  EscapeCounter counter(clock.clock());
  EXPECT_FALSE(counter.press());
  clock.advance(500ms);
  EXPECT_FALSE(counter.press());
  clock.advance(500ms);
  EXPECT_TRUE(counter.press());
  // The list starts afresh after a completed sequence.
  clock.advance(500ms);
  // Had the finished sequence not emptied the list, the presses at 0.5 s and 1.0 s would make this
  // one, at 1.5 s, a third.
  EXPECT_FALSE(counter.press());
  clock.advance(500ms);
  EXPECT_FALSE(counter.press());
}

TEST(EscapeCounter, PressesAgeOutAtTwoSeconds) {
  ManualClock clock;
  EscapeCounter counter(clock.clock());
  EXPECT_FALSE(counter.press());  // 0 s
  clock.advance(1500ms);
  EXPECT_FALSE(counter.press());  // 1.5 s
  clock.advance(1000ms);
  EXPECT_FALSE(counter.press());  // 2.5 s: the first is 2.5 s old
  clock.advance(500ms);
  EXPECT_TRUE(counter.press());  // 3.0 s: 1.5, 2.5 and 3.0
}

TEST(EscapeCounter, ExactlyTwoSecondsIsTooOld) {
  ManualClock clock;
  EscapeCounter counter(clock.clock());
  EXPECT_FALSE(counter.press());
  clock.advance(1ms);
  EXPECT_FALSE(counter.press());
  // 1 ms + 1999 ms puts this press exactly 2000 ms after the first. The limit is exclusive, so
  // only two presses count.
  clock.advance(1999ms);
  EXPECT_FALSE(counter.press());
}

TapEvent key_down(std::string_view code) { return {Kind::KeyDown, code, 0}; }

TEST(BlockFilter, LetsOurEventsThroughAndSwallowsLocalOnes) {
  BlockFilter filter([] {});
  EXPECT_EQ(filter({Kind::MouseMoved, {}, INJECTED_EVENT_TAG}), Verdict::Pass);
  EXPECT_EQ(filter({Kind::MouseDown, {}, INJECTED_EVENT_TAG}), Verdict::Pass);
  EXPECT_EQ(filter({Kind::KeyDown, "Escape", INJECTED_EVENT_TAG}), Verdict::Pass);
  // This kind passes even without our tag, unlike the input events below.
  EXPECT_EQ(filter({Kind::TapDisabled, {}, 0}), Verdict::Pass);
  for (Kind k : {Kind::KeyDown, Kind::KeyUp, Kind::FlagsChanged, Kind::MouseMoved, Kind::MouseDown,
                 Kind::MouseUp, Kind::MouseDragged, Kind::Scroll}) {
    EXPECT_EQ(filter({k, "KeyA", 0}), Verdict::Swallow);
    // The tag has to match exactly; one off is treated as local input.
    EXPECT_EQ(filter({k, {}, INJECTED_EVENT_TAG + 1}), Verdict::Swallow);
  }
}

TEST(BlockFilter, RunsTheEscapeCallbackOnceOnAnotherThread) {
  ManualClock clock;
  std::promise<std::thread::id> ran;
  std::atomic<int> runs = 0;
  BlockFilter filter(
      [&] {
        // A promise can be set only once and throws the second time, so later runs are only
        // counted, for the check at the end.
        if (runs++ == 0) ran.set_value(std::this_thread::get_id());
      },
      clock.clock());
  // Key-ups, other keys and injected Escapes do not count.
  EXPECT_EQ(filter({Kind::KeyUp, "Escape", 0}), Verdict::Swallow);
  EXPECT_EQ(filter(key_down("Enter")), Verdict::Swallow);
  // An injected Escape passes and is not counted. If it were, the second local press below would
  // already fire.
  filter({Kind::KeyDown, "Escape", INJECTED_EVENT_TAG});
  EXPECT_EQ(filter(key_down("Escape")), Verdict::Swallow);
  EXPECT_EQ(filter(key_down("Escape")), Verdict::Swallow);
  EXPECT_EQ(filter({Kind::KeyUp, "Escape", 0}), Verdict::Swallow);
  EXPECT_EQ(filter(key_down("Escape")), Verdict::Swallow);  // swallowed even as it fires
  auto fired = ran.get_future();
  ASSERT_EQ(fired.wait_for(60s), std::future_status::ready);
  // The callback must not run on the thread that calls the filter, because it may want to end the
  // block that thread is serving.
  EXPECT_NE(fired.get(), std::this_thread::get_id());
  // Six more presses would complete two further sequences if the callback could run again.
  for (int i = 0; i < 6; ++i) filter(key_down("Escape"));
  // The callback runs on another thread, so an unwanted second run needs a moment to show up.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1);
}

// A tap fed by the test: it hands queued events to the filter and records the verdicts.
struct TapScript {
  // Guards every field below; changed is notified after each update that someone may be waiting
  // for.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<TapEvent> pending;
  std::vector<std::pair<Kind, Verdict>> decided;
  Status open_result;
  bool hold_open = false;  // open() waits until this is false
  bool opened = false, closed = false;
  int slices = 0;
  std::string thread_name;

  // Waits up to ten seconds and returns the final result of pred. The predicate runs with the
  // mutex held, so it may read the fields but must not lock again.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, pred);
  }
};

class ScriptedTap final : public InputTap {
 public:
  explicit ScriptedTap(std::shared_ptr<TapScript> s) : s_(std::move(s)) {}
  Status open() override {
    std::unique_lock lock(s_->mutex);
    // Linux thread names hold at most 15 characters and a terminating zero, so 16 bytes are
    // enough.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    s_->thread_name = name;
    s_->changed.wait(lock, [&] { return !s_->hold_open; });
    // A refused open leaves opened false, and the same result is then returned to the block.
    s_->opened = s_->open_result.has_value();
    s_->changed.notify_all();
    return s_->open_result;
  }
  void run_slice(std::chrono::milliseconds slice,
                 const std::function<Verdict(const TapEvent&)>& filter) override {
    std::unique_lock lock(s_->mutex);
    // Waits for at most one slice, so the block's loop regains control even when no event arrives.
    s_->changed.wait_for(lock, slice, [&] { return !s_->pending.empty(); });
    while (!s_->pending.empty()) {
      TapEvent e = s_->pending.front();
      s_->pending.pop_front();
      // The filter runs with the script's mutex held, so nothing it calls directly may lock the
      // script.
      s_->decided.emplace_back(e.kind, filter(e));
    }
    // Counted even for a slice without events, so zero means that no slice was ever completed.
    ++s_->slices;
    s_->changed.notify_all();
  }
  void close() override {
    std::lock_guard lock(s_->mutex);
    s_->closed = true;
    s_->changed.notify_all();
  }

 private:
  std::shared_ptr<TapScript> s_;
};

BlockOptions fast() {
  BlockOptions o;
  // An idle slice waits this long before returning, which keeps the tests quick.
  o.slice = 5ms;
  return o;
}

TEST(LocalInputBlock, RunsOnItsThreadUntilDropped) {
  auto script = std::make_shared<TapScript>();
  auto block = block_local_input([] {}, std::make_unique<ScriptedTap>(script), fast());
  ASSERT_TRUE(block) << block.error().to_string();
  {
    std::lock_guard lock(script->mutex);
    EXPECT_TRUE(script->opened);
    // These are the 15 characters that a Linux thread name can hold, hence the trailing hyphen.
    EXPECT_EQ(script->thread_name, "tervalon-input-");
    // The two events differ only in their tag, so the differing verdicts below show that the block
    // uses the filter's tag check.
    script->pending = {{Kind::MouseMoved, {}, INJECTED_EVENT_TAG}, {Kind::MouseMoved, {}, 0}};
    script->changed.notify_all();
  }
  ASSERT_TRUE(script->wait([&] { return script->decided.size() == 2; }));
  EXPECT_EQ(script->decided[0].second, Verdict::Pass);
  EXPECT_EQ(script->decided[1].second, Verdict::Swallow);
  EXPECT_FALSE(script->closed);
  { auto gone = std::move(*block); }
  std::lock_guard lock(script->mutex);
  EXPECT_TRUE(script->closed) << "dropping the handle joins after the tap is closed";
}

TEST(LocalInputBlock, ReturnsTheTapsRefusalAsItStands) {
  auto script = std::make_shared<TapScript>();
  script->open_result = fail("blocking the keyboard and mouse needs the X display");
  auto block = block_local_input([] {}, std::make_unique<ScriptedTap>(script), fast());
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().to_string(), "blocking the keyboard and mouse needs the X display");
  std::lock_guard lock(script->mutex);
  // After a refused open the block must not run the tap.
  EXPECT_EQ(script->slices, 0);
}

TEST(LocalInputBlock, ALateStartStopsItselfInsteadOfBlockingInput) {
  auto script = std::make_shared<TapScript>();
  script->hold_open = true;
  BlockOptions options = fast();
  // open() is held back, so this limit is sure to pass first and the start is reported as failed.
  options.start_limit = 50ms;
  auto block = block_local_input([] {}, std::make_unique<ScriptedTap>(script), options);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().to_string(), "the keyboard and mouse could not be blocked");
  {
    std::lock_guard lock(script->mutex);
    script->hold_open = false;  // the tap comes up after all
    script->changed.notify_all();
  }
  ASSERT_TRUE(script->wait([&] { return script->closed; }));
  // Leaves time for a slice that should not happen to be counted before the check.
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(script->mutex);
  EXPECT_TRUE(script->opened);
  EXPECT_EQ(script->slices, 0) << "nothing may be held back once the start was reported failed";
}

TEST(LocalInputBlock, TheEscapeCallbackMayEndTheBlock) {
  auto script = std::make_shared<TapScript>();
  // Shared with the callback's thread, which still runs after it has signalled the end.
  struct Shared {
    std::mutex m;
    std::optional<LocalInputBlock> holder;
    std::promise<void> ended;
  };
  auto shared = std::make_shared<Shared>();
  // Ending the block joins its thread. That works from the callback only because the callback has
  // a thread of its own; on the block's thread it would wait for itself.
  auto block = block_local_input(
      [shared] {
        {
          std::lock_guard lock(shared->m);
          shared->holder.reset();  // joins the block thread; must not deadlock
        }
        shared->ended.set_value();
      },
      std::make_unique<ScriptedTap>(script), fast());
  ASSERT_TRUE(block);
  auto ended = shared->ended.get_future();
  {
    // The handle is stored before any Escape is queued, so the callback is sure to find a block to
    // end.
    std::lock_guard lock(shared->m);
    shared->holder.emplace(std::move(*block));
  }
  {
    std::lock_guard lock(script->mutex);
    for (int i = 0; i < 3; ++i) script->pending.push_back(key_down("Escape"));
    script->changed.notify_all();
  }
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  // The callback has signalled by now, so the block's thread is joined and the tap's final state
  // is settled.
  std::lock_guard lock(script->mutex);
  EXPECT_TRUE(script->closed);
  for (const auto& [kind, verdict] : script->decided) EXPECT_EQ(verdict, Verdict::Swallow);
}

}  // namespace
}  // namespace tervalon::input::actions
