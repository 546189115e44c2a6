#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "shell/privacy.h"
#include "state/state.h"

namespace tervalon::desktop::shell {
namespace {

using namespace std::chrono_literals;

// Everything the privacy screen touches, as the test sees it.
struct World {
  std::mutex mu;
  std::condition_variable changed;
  // Window system.
  std::vector<Monitor> monitors;
  std::map<std::string, WindowSpec> windows;
  int windows_made = 0;
  int fail_window = -1;  // the n-th creation (from 0) fails
  // Input block.
  std::optional<std::string> block_error;
  int blocks_opened = 0, blocks_closed = 0;
  int escapes = 0;                     // local Escape presses waiting for the running tap
  std::function<void()> on_close;      // runs once, inside the next tap's close
  // Capture exclusion and the host.
  std::optional<std::string> hidden;
  int host_told = 0;

  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, pred);
  }
};

thread_local bool on_main = false;

// The window system: "main thread" work runs inline under one lock.
class FakeApp final : public AppHandle {
 public:
  explicit FakeApp(World& w) : w_(w) {}
  void emit(std::string_view, const Json&) override {}
  void run_on_main(std::function<void()> fn) override { (void)run_on_main_blocking(std::move(fn)); }
  Status run_on_main_blocking(std::function<void()> fn) override {
    if (on_main) return fail("run_on_main_blocking cannot wait on the main thread");
    std::lock_guard lock(main_);
    on_main = true;
    fn();
    on_main = false;
    return {};
  }
  bool on_main_thread() const override { return on_main; }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(w_.mu);
    return w_.windows.contains(std::string(label));
  }
  void minimize(std::string_view) override {}
  void unminimize_and_focus(std::string_view) override {}
  std::vector<Monitor> monitors() override {
    std::lock_guard lock(w_.mu);
    return w_.monitors;
  }
  Status create_window(const WindowSpec& spec) override {
    EXPECT_TRUE(on_main);
    std::lock_guard lock(w_.mu);
    if (w_.windows_made++ == w_.fail_window) return fail("window failed");
    if (w_.windows.contains(spec.label)) return fail("a window labelled {} exists", spec.label);
    w_.windows[spec.label] = spec;
    return {};
  }
  void destroy_window(std::string_view label) override {
    EXPECT_TRUE(on_main);
    std::lock_guard lock(w_.mu);
    w_.windows.erase(std::string(label));
  }
  boost::asio::any_io_executor executor() override { return io_.get_executor(); }
  boost::asio::thread_pool& blocking() override { return pool_; }

 private:
  World& w_;
  std::mutex main_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
};

// The platform side of the block: local Escape presses come from the test.
class FakeTap final : public input::actions::InputTap {
 public:
  explicit FakeTap(World& w) : w_(w) {}
  Status open() override {
    std::lock_guard lock(w_.mu);
    if (w_.block_error) return fail(*w_.block_error);
    ++w_.blocks_opened;
    return {};
  }
  void run_slice(std::chrono::milliseconds slice,
                 const std::function<input::actions::Verdict(const input::actions::TapEvent&)>&
                     filter) override {
    int n = 0;
    {
      std::lock_guard lock(w_.mu);
      n = std::exchange(w_.escapes, 0);
    }
    for (int i = 0; i < n; ++i)
      filter({input::actions::TapEvent::Kind::KeyDown, "Escape", 0});
    std::this_thread::sleep_for(slice);
  }
  void close() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(w_.mu);
      hook = std::exchange(w_.on_close, nullptr);
    }
    if (hook) hook();
    std::lock_guard lock(w_.mu);
    ++w_.blocks_closed;
    w_.changed.notify_all();
  }

 private:
  World& w_;
};

struct Fixture {
  World world;
  FakeApp app{world};
  std::shared_ptr<AppState> state = std::make_shared<AppState>(
      std::filesystem::temp_directory_path(), config::DeviceConfig{}, "password", BridgeHooks{},
      nullptr);
  privacy::Devices devices;

  explicit Fixture(int monitors = 2) {
    for (int i = 0; i < monitors; ++i) world.monitors.push_back({i * 1920, 0, 1920, 1080, 1.0});
    devices.block = [this](std::function<void()> on_escape) {
      input::actions::BlockOptions options;
      options.slice = 5ms;
      return input::actions::block_local_input(std::move(on_escape),
                                               std::make_unique<FakeTap>(world), options);
    };
    devices.hide_from_capture = [this](std::optional<std::string> title) {
      std::lock_guard lock(world.mu);
      world.hidden = std::move(title);
    };
    devices.tell_host = [this](AppState&) {
      std::lock_guard lock(world.mu);
      ++world.host_told;
      world.changed.notify_all();
    };
  }

  Status set(std::uint64_t session, bool on) {
    return privacy::set(app, state, session, on, devices);
  }
  std::set<std::uint64_t> sessions() { return *state->privacy.sessions.lock(); }
  bool block_held() { return state->privacy.block.lock()->has_value(); }

  // Three local Escapes; returns once the screen has been ended here.
  void press_escape_three_times() {
    int told = 0;
    {
      std::lock_guard lock(world.mu);
      told = world.host_told;
      world.escapes = 3;
    }
    ASSERT_TRUE(world.wait([&] { return world.host_told > told; }));
  }

  // Up: one block running, one cover per monitor, the capture exclusion set. Down: none of it.
  void expect_screen(bool up) {
    std::lock_guard lock(world.mu);
    EXPECT_EQ(world.blocks_opened - world.blocks_closed, up ? 1 : 0);
    if (up) {
      ASSERT_EQ(world.windows.size(), world.monitors.size());
      for (std::size_t i = 0; i < world.monitors.size(); ++i) {
        const WindowSpec& w = world.windows.at("privacy-" + std::to_string(i));
        EXPECT_EQ(w.title, "Tervalon privacy screen");
        EXPECT_EQ(w.fragment, "privacy");
        EXPECT_TRUE(w.privacy_cover);
        EXPECT_EQ(w.frame.x, world.monitors[i].x);
        EXPECT_EQ(w.frame.width, world.monitors[i].width);
        EXPECT_EQ(w.frame.height, world.monitors[i].height);
      }
      EXPECT_EQ(world.hidden, std::optional<std::string>("Tervalon privacy screen"));
    } else {
      EXPECT_TRUE(world.windows.empty());
      EXPECT_EQ(world.hidden, std::nullopt);
    }
  }
};

enum class Op { On, Off, Escape };

struct Step {
  Op op;
  std::uint64_t session;
  std::string error;  // empty: success
  std::set<std::uint64_t> after;
  bool up;
  int blocks_opened;  // in total so far
  int host_told;
};

struct Scenario {
  std::string name;
  int monitors = 2;
  std::optional<std::string> block_error;
  int fail_window = -1;
  std::vector<Step> steps;
};

TEST(ShellPrivacy, SequencesOfRequests) {
  const std::vector<Scenario> scenarios = {
      {"on and off from several sessions", 2, {}, -1,
       {{Op::On, 1, "", {1}, true, 1, 0},
        {Op::On, 2, "", {1, 2}, true, 1, 0},
        {Op::On, 2, "", {1, 2}, true, 1, 0},
        {Op::Off, 7, "", {1, 2}, true, 1, 0},
        {Op::Off, 1, "", {2}, true, 1, 0},
        // The engine's off at the end of session 2.
        {Op::Off, 2, "", {}, false, 1, 0},
        {Op::Off, 2, "", {}, false, 1, 0},
        {Op::On, 3, "", {3}, true, 2, 0},
        {Op::Off, 3, "", {}, false, 2, 0}}},
      {"on twice, off once", 1, {}, -1,
       {{Op::On, 4, "", {4}, true, 1, 0},
        {Op::On, 4, "", {4}, true, 1, 0},
        {Op::Off, 4, "", {}, false, 1, 0}}},
      {"three Escapes with two sessions", 3, {}, -1,
       {{Op::On, 1, "", {1}, true, 1, 0},
        {Op::On, 2, "", {1, 2}, true, 1, 0},
        {Op::Escape, 0, "", {}, false, 1, 1},
        {Op::Off, 1, "", {}, false, 1, 1},
        {Op::Off, 2, "", {}, false, 1, 1},
        {Op::On, 5, "", {5}, true, 2, 1},
        {Op::Off, 5, "", {}, false, 2, 1}}},
      {"the block cannot start", 2, "the keyboard and mouse could not be blocked", -1,
       {{Op::On, 1, "Privacy mode isn't available: the keyboard and mouse could not be blocked",
         {}, false, 0, 0},
        {Op::Off, 1, "", {}, false, 0, 0}}},
      {"no monitors", 0, {}, -1,
       {{Op::On, 1, "no monitor to cover", {}, false, 1, 0}}},
      {"the second of two windows fails", 2, {}, 1,
       {{Op::On, 1, "Privacy mode isn't available: window failed", {}, false, 1, 0},
        // The next attempt starts clean.
        {Op::On, 1, "", {1}, true, 2, 0},
        {Op::Off, 1, "", {}, false, 2, 0}}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Fixture f(sc.monitors);
    f.world.block_error = sc.block_error;
    f.world.fail_window = sc.fail_window;
    int n = 0;
    for (const Step& st : sc.steps) {
      SCOPED_TRACE("step " + std::to_string(n++));
      if (st.op == Op::Escape) {
        f.press_escape_three_times();
      } else {
        auto r = f.set(st.session, st.op == Op::On);
        if (st.error.empty()) {
          EXPECT_TRUE(r) << r.error().to_string();
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().to_string(), st.error);
        }
      }
      EXPECT_EQ(f.sessions(), st.after);
      EXPECT_EQ(f.block_held(), st.up);
      f.expect_screen(st.up);
      std::lock_guard lock(f.world.mu);
      EXPECT_EQ(f.world.blocks_opened, st.blocks_opened);
      EXPECT_EQ(f.world.host_told, st.host_told);
      if (sc.block_error) {
        EXPECT_EQ(f.world.windows_made, 0);  // no window without the block
      }
    }
  }
}

TEST(ShellPrivacy, TheMainThreadCannotSwitchIt) {
  Fixture f;
  std::optional<Status> r;
  ASSERT_TRUE(f.app.run_on_main_blocking([&] { r = f.set(1, true); }));
  ASSERT_FALSE(*r);
  EXPECT_TRUE(f.sessions().empty());
  f.expect_screen(false);
}

// An Escape callback runs on a thread of its own and may come late: the one of an earlier screen
// must not end a screen put up after it, nor tell the host about a screen that is down.
TEST(ShellPrivacy, ALateEscapeFromAnEarlierScreenEndsNothing) {
  Fixture f;
  std::vector<std::function<void()>> callbacks;  // one per screen put up, in order
  auto block = f.devices.block;
  f.devices.block = [&, block](std::function<void()> on_escape) {
    callbacks.push_back(on_escape);
    return block(std::move(on_escape));
  };
  ASSERT_TRUE(f.set(1, true));
  ASSERT_TRUE(f.set(1, false));
  callbacks.at(0)();  // late, with its screen down
  ASSERT_TRUE(f.set(2, true));
  callbacks.at(0)();  // late, with a later screen up
  EXPECT_EQ(f.sessions(), std::set<std::uint64_t>{2});
  f.expect_screen(true);
  {
    std::lock_guard lock(f.world.mu);
    EXPECT_EQ(f.world.host_told, 0);
  }
  callbacks.at(1)();  // the running screen's own
  EXPECT_TRUE(f.sessions().empty());
  f.expect_screen(false);
  callbacks.at(1)();  // twice: nothing more
  std::lock_guard lock(f.world.mu);
  EXPECT_EQ(f.world.host_told, 1);
}

// Escape at the computer while another session switches privacy on: that session's request
// succeeds, and the set and the screen agree, whichever comes second.
TEST(ShellPrivacy, EscapeRacingWithAnotherSessionLeavesNoSessionBehindADownScreen) {
  Fixture f;
  std::promise<Status> second;
  std::future<Status> second_done = second.get_future();
  std::thread other;
  std::atomic<bool> armed{true};
  // When the Escape path clears the capture exclusion, session 3 asks for the screen and gets
  // every chance (a latch of 200 ms) to slip in before the Escape path is through.
  auto hide = f.devices.hide_from_capture;
  f.devices.hide_from_capture = [&, hide](std::optional<std::string> title) {
    if (!title && armed.exchange(false)) {
      other = std::thread([&] { second.set_value(f.set(3, true)); });
      second_done.wait_for(200ms);
    }
    hide(std::move(title));
  };
  ASSERT_TRUE(f.set(1, true));
  f.press_escape_three_times();
  ASSERT_FALSE(armed.load());
  other.join();
  Status r = second_done.get();
  EXPECT_TRUE(r) << r.error().to_string();
  std::set<std::uint64_t> s = f.sessions();
  if (s.empty()) {
    f.expect_screen(false);
  } else {
    EXPECT_EQ(s, std::set<std::uint64_t>{3});
    f.expect_screen(true);
  }
  EXPECT_EQ(f.block_held(), !s.empty());
}

}  // namespace
}  // namespace tervalon::desktop::shell
