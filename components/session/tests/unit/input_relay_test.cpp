/*
 * Drives the input relay with a recording injector in place of the real one. Commands go from an
 * InputHandle to the relay's thread, which gets its injector from a factory and calls it; the
 * calls land in a shared Log, and creation failures come back through the Problems queue. Time is
 * a counter that moves only when a test advances it, so tests first wait for the thread to catch
 * up. The HeldWatch tests call that class directly, without a thread, and give it the time with
 * each call.
 */
#include "tervalon/session/input_relay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace tervalon::session::input {
namespace {

using namespace std::chrono_literals;
using InputError = ::tervalon::input::InputError;
using R = std::expected<void, InputError>;

// Written by the relay's thread and read by the test's, so `calls` is touched only under `mu`.
struct Log {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> calls;
  void add(std::string s) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(s));
    }
    // Notified after the lock is dropped, so the woken waiter does not run straight into a mutex
    // that is still held.
    changed.notify_all();
  }
  // Waits until `last` was recorded; gives everything recorded.
  std::vector<std::string> until(const std::string& last) {
    // Looks at the newest entry only, so `last` has to be the final call expected. After 5 s it
    // returns what there is, and a missing call then shows up as a difference in the lists instead
    // of a hang.
    std::unique_lock lock(mu);
    changed.wait_for(lock, 5s, [&] { return !calls.empty() && calls.back() == last; });
    return calls;
  }
};

class Recorder final : public Injector {
 public:
  Recorder(std::shared_ptr<Log> log, int failing_moves)
      : log_(std::move(log)), failing_moves_(failing_moves) {}
  R move_to(double x, double y) override {
    // Counts down on each move: with 1, the first move fails and later ones succeed.
    if (failing_moves_-- > 0) {
      log_->add("move failed");
      return std::unexpected(InputError::other("no pointer"));
    }
    log_->add(fmt::format("move {} {}", x, y));
    return {};
  }
  R button(std::uint8_t b, bool down) override {
    log_->add(fmt::format("button {} {}", b, down));
    return {};
  }
  R scroll(double dx, double dy) override {
    log_->add(fmt::format("scroll {} {}", dx, dy));
    return {};
  }
  R key(std::string_view code, bool down) override {
    log_->add(fmt::format("key {} {}", code, down));
    return {};
  }
  R type_text(std::string_view t) override {
    log_->add(fmt::format("text {}", t));
    return {};
  }
  void release_all() override { log_->add("release_all"); }

 private:
  std::shared_ptr<Log> log_;
  int failing_moves_;
};

class Relay : public ::testing::Test {
 protected:
  InputHandle spawn_relay(std::function<InjectorResult()> factory) {
    Seams seams;
    // Each reading is counted, which is how processed() knows how many commands the thread has
    // taken up.
    seams.clock = [this] {
      ++clock_reads;
      return std::chrono::steady_clock::time_point(now_ms.load() * 1ms);
    };
    auto h = spawn(std::move(factory), problems, seams);
    EXPECT_TRUE(h);
    return std::move(*h);
  }
  InjectorFactory recorder(int failing_moves = 0) {
    return [this, failing_moves]() -> InjectorResult {
      ++created;
      return std::make_unique<Recorder>(log, failing_moves);
    };
  }
  // Polls in real time, for a minute at most. It takes whatever is queued, so it can return more
  // than `want`, and comparing the exact list also catches a surplus message that is already
  // there.
  std::vector<std::string> problem_texts(std::size_t want) {
    std::vector<std::string> out;
    for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         out.size() < want && std::chrono::steady_clock::now() < wait_end;) {
      while (auto p = problems->try_pop()) out.push_back(*p);
      if (out.size() < want) std::this_thread::sleep_for(5ms);
    }
    return out;
  }

  // Has to be declared before `problems`, whose initializer takes its executor: members are
  // initialized in order of declaration and destroyed in reverse.
  asio::io_context io_;
  std::shared_ptr<Problems> problems =
      std::make_shared<Problems>(std::make_shared<Wake>(io_.get_executor()));
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::atomic<std::int64_t> now_ms{1'000'000};
  std::atomic<int> created{0};
  std::atomic<int> clock_reads{0};
  // Waits until the thread has looked at the clock for `n` commands.
  void processed(int n) {
    for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         (clock_reads.load() < n) && std::chrono::steady_clock::now() < wait_end;)
      std::this_thread::sleep_for(2ms);
    // Exact on purpose: a second clock reading for one command would upset the counts the tests
    // rely on.
    ASSERT_EQ(clock_reads.load(), n);
  }
  // The odd sizes give whole numbers: x runs from 100 to 200 and y from 200 to 250, as the last
  // pixel is the offset plus size minus one. The point 0.5, 0.5 is thus 100 + 0.5 * 100 = 150 and
  // 200 + 0.5 * 50 = 225.
  const capture::Bounds bounds{100, 200, 101, 51};
};

// The kinds used below are 0 for a move, 1 for a press, 2 for a release and 3 for scrolling.
protocol::MouseEvent mouse(std::int32_t kind, float x, float y, std::uint32_t button = 0,
                           float dx = 0, float dy = 0) {
  return protocol::MouseEvent{kind, x, y, button, dx, dy};
}

TEST_F(Relay, MapsPointsSkipsRepeatedMovesAndReleasesAtTheEnd) {
  {
    // The handle dies at the end of this scope. Commands already queued are still carried out, and
    // release_all comes last.
    auto h = spawn_relay(recorder());
    h.mouse(bounds, mouse(0, 0.5f, 0.5f));
    h.mouse(bounds, mouse(1, 0.5f, 0.5f, 0));  // same place: no second move
    h.mouse(bounds, mouse(1, 0.5f, 0.5f, 7));  // no such button: nothing pressed
    // A NaN scroll distance counts as 0 and the other axis still scrolls, whereas a position that
    // is not finite drops the whole event.
    h.mouse(bounds, mouse(3, 0.5f, 0.5f, 0, std::numeric_limits<float>::quiet_NaN(), 2.5f));
    h.mouse(bounds, mouse(0, std::numeric_limits<float>::quiet_NaN(), 0.5f));  // dropped
    h.mouse(bounds, mouse(0, 0.5f, -std::numeric_limits<float>::infinity()));  // dropped
    // 2.0 and -1.0 become 1 and 0, the corner 200, 200. The pointer moves there before the button
    // is let go.
    h.mouse(bounds, mouse(2, 2.0f, -1.0f, 2));  // clamped onto the display's edge
    h.mouse(bounds, mouse(9, 0.0f, 1.0f));      // unknown kind: the move only
    h.key(protocol::KeyEvent{"ShiftLeft", true, 0});
    h.text("hé");
  }
  EXPECT_EQ(log->until("release_all"),
            (std::vector<std::string>{"move 150 225", "button 0 true", "scroll 0 2.5",
                                      "move 200 200", "button 2 false", "move 100 250",
                                      "key ShiftLeft true", "text hé", "release_all"}));
}

// After a failed move the button must not go down wherever the pointer happens to be. The failed
// point is not remembered as reached either: the second event names the same point and still
// moves, where a repeat would have been skipped.
TEST_F(Relay, FailedMoveSkipsTheRestOfThatEvent) {
  {
    auto h = spawn_relay(recorder(1));
    h.mouse(bounds, mouse(1, 0.0f, 0.0f, 0));
    h.mouse(bounds, mouse(1, 0.0f, 0.0f, 1));
  }
  EXPECT_EQ(log->until("release_all"), (std::vector<std::string>{"move failed", "move 100 200",
                                                                 "button 1 true", "release_all"}));
}

TEST_F(Relay, MissingPermissionIsToldOncePerAttemptWithFiveSecondsBetween) {
  std::atomic<bool> granted{false};
  std::atomic<int> attempts{0};
  auto h = spawn_relay([&, make = recorder()]() -> InjectorResult {
    ++attempts;
    if (!granted) return std::unexpected(InputError::permission_denied());
    return make();
  });
  h.key(protocol::KeyEvent{"KeyA", true, 0});
  EXPECT_EQ(problem_texts(1), (std::vector<std::string>{std::string(kBlockedText)}));
  // The thread reads the clock when it takes up a command, not when the command is sent. Moving
  // the time on before that would make KeyA's attempt look later than it was.
  processed(1);
  for (int s = 1; s <= 4; ++s) {
    now_ms += 1000;
    h.key(protocol::KeyEvent{"KeyB", true, 0});
    processed(1 + s);
  }
  // Granted before KeyC is sent, so only the five-second wait can hold that key back. KeyC at
  // 4.999 s is dropped, and KeyD at 5.000 s makes the second attempt. Keys sent in between are not
  // saved up, so the log begins with KeyD.
  granted = true;
  now_ms += 999;  // 4.999 s after the attempt
  h.key(protocol::KeyEvent{"KeyC", true, 0});
  processed(6);
  now_ms += 1;
  h.key(protocol::KeyEvent{"KeyD", true, 0});
  h.key(protocol::KeyEvent{"KeyD", false, 0});
  EXPECT_EQ(log->until("key KeyD false"),
            (std::vector<std::string>{"key KeyD true", "key KeyD false"}));
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_TRUE(problem_texts(0).empty());
}

TEST_F(Relay, OtherCreationFailuresCarryTheirText) {
  auto h = spawn_relay(
      []() -> InjectorResult { return std::unexpected(InputError::other("no X server")); });
  h.text("x");
  EXPECT_EQ(problem_texts(1),
            (std::vector<std::string>{"Remote control unavailable: no X server"}));
}

TEST_F(Relay, CommandsAfterTheThreadEndedAreDropped) {
  // Watches the token without owning it. The test's own references end with the inner scope, so
  // once this expires the relay has let go of its state too.
  std::weak_ptr<void> alive;
  {
    Seams seams;
    auto token = std::make_shared<int>(1);
    alive = token;
    seams.keepalive = std::move(token);
    auto h = spawn(recorder(), problems, std::move(seams));
    ASSERT_TRUE(h);
    InputHandle moved = std::move(*h);
    moved.key(protocol::KeyEvent{"KeyA", true, 0});
  }
  EXPECT_EQ(log->until("release_all"), (std::vector<std::string>{"key KeyA true", "release_all"}));
  // The release_all is logged while the thread is still finishing, so the token may outlive it
  // briefly and has to be polled for.
  for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       (!alive.expired()) && std::chrono::steady_clock::now() < wait_end;)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(alive.expired());
}

// --- a controller that falls silent while holding something ---------------------------------------

HeldWatch::Time at(int ms) { return HeldWatch::Time(std::chrono::milliseconds(ms)); }

protocol::HeldInput holding(std::vector<std::string> keys, std::vector<std::uint32_t> buttons = {}) {
  return protocol::HeldInput{std::move(keys), std::move(buttons)};
}

// The deadline is a second after the controller was last heard, and it applies only if something
// is held and a repeat has been seen. Input heard at 800 ms, for example, moves it from 1000 to
// 1800, so 1700 is not yet due.
TEST(HeldWatch, LetsGoOnlyOfARepeatingControllerThatFellSilentWhileHolding) {
  struct Step {
    int ms;
    enum { KeyDown, KeyUp, ButtonDown, Repeat, Heard } what;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int check_ms;
    bool due;
  };
  std::vector<Step> repeated_for_five_seconds = {{0, Step::KeyDown}};
  // The last repeat is at 5000 ms, which puts the deadline at exactly 6000: not due at 5999, due
  // at 6000.
  for (int ms = 0; ms <= 5000; ms += 250) repeated_for_five_seconds.push_back({ms, Step::Repeat});
  const std::vector<Case> cases = {
      {"an older controller never repeats: held until the connection ends",
       {{0, Step::KeyDown}}, 60'000, false},
      {"just under a second of silence", {{0, Step::KeyDown}, {0, Step::Repeat}}, 999, false},
      {"a second of silence", {{0, Step::KeyDown}, {0, Step::Repeat}}, 1000, true},
      {"repeats keep a long press", repeated_for_five_seconds, 5999, false},
      {"repeats keep a long press, until they stop", repeated_for_five_seconds, 6000, true},
      {"other input counts as heard", {{0, Step::KeyDown}, {0, Step::Repeat}, {800, Step::Heard}}, 1700, false},
      {"nothing held is nothing to let go",
       {{0, Step::KeyDown}, {0, Step::Repeat}, {100, Step::KeyUp}}, 60'000, false},
      {"a held button counts", {{0, Step::ButtonDown}, {0, Step::Repeat}}, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldWatch w;
    // The controller's own account of what it holds, changed along with `w`. As the two agree,
    // each repeat must ask for no changes.
    protocol::HeldInput now;
    for (const auto& step : c.steps) {
      switch (step.what) {
        case Step::KeyDown:
          w.key("KeyJ", true);
          now.keys = {"KeyJ"};
          break;
        case Step::KeyUp:
          w.key("KeyJ", false);
          now.keys.clear();
          break;
        case Step::ButtonDown:
          w.button(0, true);
          now.buttons = {0};
          break;
        case Step::Repeat:
          EXPECT_TRUE(w.repeat(now, at(step.ms)).empty());
          break;
        case Step::Heard:
          w.heard(at(step.ms));
          break;
      }
    }
    EXPECT_EQ(w.due(at(c.check_ms)), c.due);
  }
}

TEST(HeldWatch, ALateRepeatPressesAgainWhatIsStillHeldAndLetsGoOfTheRest) {
  using C = HeldWatch::Change;
  HeldWatch w;
  w.key("ShiftLeft", true);
  w.key("KeyJ", true);
  w.button(0, true);
  EXPECT_TRUE(w.repeat(holding({"ShiftLeft", "KeyJ"}, {0}), at(0)).empty());
  // Forgets what is held here, and with it the deadline. The next repeat therefore finds
  // everything it lists missing and asks for it to be pressed again, keys in the order listed and
  // then buttons, so that Shift is down before KeyJ.
  w.released();  // silence
  EXPECT_FALSE(w.deadline());
  EXPECT_EQ(w.repeat(holding({"ShiftLeft", "KeyJ"}, {0}), at(2000)),
            (std::vector<C>{{std::nullopt, "ShiftLeft", true}, {std::nullopt, "KeyJ", true}, {0u, "", true}}));
  EXPECT_EQ(w.deadline(), at(3000));
  // A repeat that lists less than is held here: what it dropped is let go of, buttons first.
  EXPECT_EQ(w.repeat(holding({"KeyJ"}), at(2250)),
            (std::vector<C>{{0u, "", false}, {std::nullopt, "ShiftLeft", false}}));
  // KeyJ was in both lists and stayed down throughout, so there is nothing left to change.
  EXPECT_TRUE(w.repeat(holding({"KeyJ"}), at(2500)).empty());
}

TEST_F(Relay, LetsGoOfWhatASilentControllerHoldsAndPressesItAgainWhenItIsHeardOnceMore) {
  auto h = spawn_relay(recorder());
  h.key(protocol::KeyEvent{"KeyJ", true, 0});
  h.held(holding({"KeyJ"}));
  // Within the second: still there.
  now_ms += 900;
  h.held(holding({"KeyJ"}));
  now_ms += 900;
  h.mouse(bounds, mouse(0, 0.5f, 0.5f));
  // Besides checking the calls, this waits until the move has been handled. If the time moved on
  // first, the move could be taken as heard a second later and put off the deadline. The two gaps
  // of 900 ms add up to more than a second, but each input starts the count afresh.
  EXPECT_EQ(log->until("move 150 225"), (std::vector<std::string>{"key KeyJ true", "move 150 225"}));
  // Then nothing for a second.
  now_ms += 1000;
  // No command is sent to wake the relay here; it has to notice the silence by itself.
  // Log::until() gives up after 5 s, so it is repeated for up to a minute.
  auto wait_for = [&](const std::string& last) {
    for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < wait_end;) {
      auto calls = log->until(last);
      if (!calls.empty() && calls.back() == last) return calls;
    }
    return log->until(last);
  };
  EXPECT_EQ(wait_for("release_all"),
            (std::vector<std::string>{"key KeyJ true", "move 150 225", "release_all"}));
  // It was only slow: what it still holds is pressed again.
  h.held(holding({"KeyJ"}));
  // No second press was sent: the "key KeyJ true" after release_all comes from the held list
  // alone. This release then reaches a key that is down again.
  h.key(protocol::KeyEvent{"KeyJ", false, 0});
  EXPECT_EQ(wait_for("key KeyJ false"),
            (std::vector<std::string>{"key KeyJ true", "move 150 225", "release_all", "key KeyJ true",
                                      "key KeyJ false"}));
}

}  // namespace
}  // namespace tervalon::session::input
