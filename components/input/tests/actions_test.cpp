/*
 * Checks the desktop actions (locking the screen, rebooting, opening a system monitor) and the
 * process runner they rest on. The action tests pass in a runner that starts nothing: it looks
 * each program up by name in tables the test has filled, notes the call, and hands back the stored
 * result, so a test can compare both the action's answer and the order of programs tried. Session
 * detection is tested through environment variables alone. The SpawnRunner tests do start real
 * child processes, and rely on common command line tools and on Linux's /proc.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tervalon/input/actions.h"
#include "tervalon/testing/env_guard.h"

namespace tervalon::input::actions {
namespace {

using namespace std::chrono_literals;

// Records what would have run; answers from a table of outcomes per program.
class RecordingRunner final : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    // True for run and output, false for start, so comparing whole calls also checks whether the
    // action waited for the program.
    bool waited;
    friend bool operator==(const Call&, const Call&) = default;
  };
  // An exit status, "running" (none), or a start failure.
  std::map<std::string, Result<std::optional<int>>> outcomes;
  // Holds start and run attempts only. Questions asked through output go to queries, so polling
  // for a lock does not change the number of calls.
  std::vector<Call> calls;

  // Reports only whether the program started: any stored outcome counts as success, even a nonzero
  // status or none. The call is noted before the lookup, so failed attempts are counted too.
  Status start(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back({program, args, false});
    auto r = outcome(program);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // The time limit is ignored. A program "still running at the limit" is an empty optional in the
  // table, and the answer comes at once.
  Result<std::optional<int>> run(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds) override {
    calls.push_back({program, args, true});
    return outcome(program);
  }
  // Questions about the session's state: answered from `answers` by program; none answers
  // "not found".
  std::map<std::string, Output> answers;
  std::vector<Call> queries;
  Result<Output> output(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds) override {
    queries.push_back({program, args, true});
    auto it = answers.find(program);
    if (it == answers.end()) return fail("{}: No such file or directory", program);
    return it->second;
  }

 private:
  // A program missing from the table behaves as one that is not installed, with the same wording
  // the real runner gives.
  Result<std::optional<int>> outcome(const std::string& program) {
    auto it = outcomes.find(program);
    if (it == outcomes.end()) return fail("{}: No such file or directory", program);
    return it->second;
  }
};

// Kept short because several cases never see the lock confirmed, and lock_screen gives up on them
// only after waiting.
constexpr LockTiming kQuickConfirm{50ms, 10ms};

TEST(LockScreen, SucceedsOnlyOnceTheSessionReportsItLocked) {
  struct Case {
    const char* what;
    // Kept apart from answers because one program can appear in both: loginctl is run to lock the
    // session and also queried for whether it is locked.
    std::map<std::string, Result<std::optional<int>>> outcomes;
    std::map<std::string, CommandRunner::Output> answers;
    const char* error;  // nullptr: locked
    std::size_t lock_calls;
    bool x11 = true;  // the display is an X session's own
  };
  const CommandRunner::Output locked_hint{0, "yes\n"};
  // The reply has a header line before the value, so the check has to find the boolean within
  // longer text.
  const CommandRunner::Output saver_active{0, "method return time=1 sender=:1.5\n   boolean true\n"};
  const CommandRunner::Output saver_idle{0, "   boolean false\n"};
  // A program left out of the outcomes fails to start. The third case has no xdg-screensaver, so
  // that attempt fails, loginctl answers 0, the saver still says false, and the display is tried
  // last: three calls. The failing Wayland cases stop at two.
  const std::vector<Case> cases = {
      {"the desktop's locker, confirmed by logind",
       {{"xdg-screensaver", std::optional<int>(0)}}, {{"loginctl", locked_hint}}, nullptr, 1},
      {"logind's lock, confirmed by a screen saver",
       {{"xdg-screensaver", std::optional<int>(4)}, {"loginctl", std::optional<int>(0)}},
       {{"dbus-send", saver_active}}, nullptr, 2},
      {"logind answers 0 but nothing listens",
       {{"loginctl", std::optional<int>(0)}}, {{"dbus-send", saver_idle}},
       "could not lock the screen: loginctl lock-session did not lock the screen", 3},
      {"a locker still running at the limit, nothing locked",
       {{"xdg-screensaver", std::optional<int>()}, {"loginctl", std::optional<int>(1)}}, {},
       "could not lock the screen: loginctl lock-session exited with status 1", 3},
      {"nothing locks, the display is switched off but that is no lock",
       {{"loginctl", std::optional<int>(0)}, {"xset", std::optional<int>(0)}}, {},
       "could not lock the screen: loginctl lock-session did not lock the screen; the display was "
       "switched off", 3},
      {"nothing at all",
       {{"loginctl", std::optional<int>(1)}, {"xset", std::optional<int>(1)}}, {},
       "could not lock the screen: loginctl lock-session exited with status 1", 3},
      // In a Wayland session the display cannot be switched off by a program: xset is never
      // asked, though Xwayland would answer it with 0.
      {"Wayland: GNOME Shell's locker, confirmed by its screen saver",
       {{"xdg-screensaver", std::optional<int>(0)}, {"xset", std::optional<int>(0)}},
       {{"dbus-send", saver_active}}, nullptr, 1, false},
      {"Wayland: no locker and no logind session, as in a bare compositor",
       {{"xdg-screensaver", std::optional<int>(4)}, {"loginctl", std::optional<int>(1)},
        {"xset", std::optional<int>(0)}}, {},
       "could not lock the screen: loginctl lock-session exited with status 1", 2, false},
      {"Wayland: logind answers 0 but nothing listens",
       {{"loginctl", std::optional<int>(0)}, {"xset", std::optional<int>(0)}},
       {{"dbus-send", saver_idle}},
       "could not lock the screen: loginctl lock-session did not lock the screen", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new runner for each case, so the call count starts at zero.
    RecordingRunner runner;
    runner.outcomes = c.outcomes;
    runner.answers = c.answers;
    auto r = lock_screen(runner, kQuickConfirm, c.x11);
    if (c.error) {
      // Must be an ASSERT: reading the error of a result that holds a value is undefined. A
      // failure here ends the whole test, later cases included.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().to_string();
    }
    EXPECT_EQ(runner.calls.size(), c.lock_calls);
    EXPECT_EQ(runner.calls[0], (RecordingRunner::Call{"xdg-screensaver", {"lock"}, true}));
  }
}

TEST(LockScreen, SwitchesTheDisplayOffOnlyInAnXSession) {
  struct Case {
    const char* display;
    const char* wayland_display;
    const char* session_type;
    bool x11;
  };
  // DISPLAY must be set and not empty, and either sign of Wayland, the socket name or the session
  // type, is enough to turn the answer to false. A missing session type alone does not.
  const Case cases[] = {
      {":0", nullptr, "x11", true},
      {":1", nullptr, nullptr, true},                  // started without a login manager
      {":0", "wayland-0", "wayland", false},           // Xwayland in a Wayland session
      {":0", nullptr, "wayland", false},
      {":0", "wayland-1", nullptr, false},
      {nullptr, "wayland-0", "wayland", false},        // a compositor without Xwayland
      {nullptr, nullptr, nullptr, false},
      {"", nullptr, "x11", false},
  };
  for (const Case& c : cases) {
    tervalon::testing::EnvGuard env;
    env.set("DISPLAY", c.display);
    env.set("WAYLAND_DISPLAY", c.wayland_display);
    env.set("XDG_SESSION_TYPE", c.session_type);
    // Null pointers are replaced by "-" because streaming a null char pointer is undefined.
    EXPECT_EQ(x11_session(), c.x11) << (c.display ? c.display : "-") << " "
                                    << (c.wayland_display ? c.wayland_display : "-") << " "
                                    << (c.session_type ? c.session_type : "-");
  }
}

TEST(LockScreen, AsksLogindAboutThisSessionAndTheScreenSavers) {
  RecordingRunner runner;
  // With no answers stored each query fails, so none ends the search early and the full list of
  // six is recorded.
  EXPECT_FALSE(screen_locked(runner));
  ASSERT_EQ(runner.queries.size(), 6u);
  EXPECT_EQ(runner.queries[0].program, "loginctl");
  EXPECT_EQ(runner.queries[0].args.at(0), "show-session");
  // Compares from the third argument on; the second, between "show-session" and "-p", is not
  // checked.
  EXPECT_EQ(std::vector<std::string>(runner.queries[0].args.begin() + 2, runner.queries[0].args.end()),
            (std::vector<std::string>{"-p", "LockedHint", "--value"}));
  EXPECT_EQ(runner.queries[1].args,
            (std::vector<std::string>{"--session", "--print-reply",
                                      "--dest=org.freedesktop.ScreenSaver",
                                      "/org/freedesktop/ScreenSaver",
                                      "org.freedesktop.ScreenSaver.GetActive"}));
  EXPECT_EQ(runner.queries[5], (RecordingRunner::Call{"xscreensaver-command", {"-time"}, true}));
  // A hint of "no", or a query that fails, is no lock.
  runner.answers["loginctl"] = {0, "no\n"};
  // The text alone would match, but the status of 1 must rule it out.
  runner.answers["xscreensaver-command"] = {1, "screen locked"};
  EXPECT_FALSE(screen_locked(runner));
  // One positive answer is enough: loginctl still says "no" and the D-Bus queries still fail.
  runner.answers["xscreensaver-command"] = {0, "XScreenSaver 6.06: screen locked since Wed\n"};
  EXPECT_TRUE(screen_locked(runner));
}

TEST(Restart, SucceedsOnlyWhenSystemdHasAcceptedTheReboot) {
  RecordingRunner runner;
  runner.outcomes.emplace("systemctl", std::optional<int>(0));
  ASSERT_TRUE(restart(runner));
  EXPECT_EQ(runner.calls, (std::vector<RecordingRunner::Call>{{"systemctl", {"reboot"}, true}}));

  // insert_or_assign, since emplace would leave the earlier status of 0 in place.
  runner.outcomes.insert_or_assign("systemctl", std::optional<int>(1));
  auto r = restart(runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "systemctl reboot exited with status 1");

  // Still waiting at the limit (an authorisation prompt): not done.
  runner.outcomes.insert_or_assign("systemctl", std::optional<int>());
  EXPECT_EQ(restart(runner).error().to_string(), "systemctl reboot did not finish within 10 s");

  // Without an entry the start itself fails, and the runner's message comes through unchanged.
  runner.outcomes.erase("systemctl");
  EXPECT_EQ(restart(runner).error().to_string(), "systemctl: No such file or directory");
}

TEST(OpenTaskManager, StartsTheFirstInstalledMonitorWithoutWaiting) {
  RecordingRunner runner;
  // Only the fourth candidate is installed; the three before it fail to start and are still
  // recorded, hence four calls.
  runner.outcomes.emplace("xfce4-taskmanager", std::optional<int>());
  auto r = open_task_manager(runner);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Task Manager");
  ASSERT_EQ(runner.calls.size(), 4u);
  EXPECT_EQ(runner.calls[0].program, "gnome-system-monitor");
  EXPECT_EQ(runner.calls[3], (RecordingRunner::Call{"xfce4-taskmanager", {}, false}));
}

TEST(OpenTaskManager, FailsWhenNothingIsInstalled) {
  RecordingRunner runner;
  auto r = open_task_manager(runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no system monitor is installed");
  // The last resort is top in a terminal window, tried after the graphical monitors.
  EXPECT_EQ(runner.calls.back(),
            (RecordingRunner::Call{"x-terminal-emulator", {"-e", "top"}, false}));
}

// The real runner, on harmless programs only.
TEST(SpawnRunner, ReportsExitStatusAndStartFailures) {
  SpawnRunner runner;
  EXPECT_EQ(runner.run("/bin/true", {}, 10s).value(), std::optional<int>(0));
  EXPECT_EQ(runner.run("false", {}, 10s).value(), std::optional<int>(1));  // found on PATH
  EXPECT_EQ(runner.run("test", {"a", "=", "a"}, 10s).value(), std::optional<int>(0));
  // Split at the space, test would get four words that form no valid comparison and exit with a
  // status above 1. A plain 1 means it compared "a b" with "a" and found them different.
  EXPECT_EQ(runner.run("test", {"a b", "=", "a"}, 10s).value(), std::optional<int>(1))
      << "arguments reach the program unsplit";

  // A program that cannot be started is an error, not an exit status such as the 127 a shell would
  // report.
  auto missing = runner.run("tervalon-no-such-program", {}, 10s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "tervalon-no-such-program: No such file or directory");
  auto missing_start = run("/nonexistent/prog", {}, runner);
  ASSERT_FALSE(missing_start);
  EXPECT_EQ(missing_start.error().to_string(), "/nonexistent/prog: No such file or directory");
  EXPECT_TRUE(run("/bin/true", {}, runner));
}

TEST(SpawnRunner, CollectsStandardOutput) {
  SpawnRunner runner;
  // The doubled backslash leaves the newline escape for printf itself to expand; the text then
  // comes back with its line end kept.
  auto r = runner.output("printf", {"%s\\n", "yes"}, 10s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, std::optional<int>(0));
  EXPECT_EQ(r->text, "yes\n");
  // Far longer than the limit: a busy machine may hold this thread up for a second or two.
  auto slow = runner.output("sleep", {"5"}, 20ms);
  // Reaching the limit is not an error: the result has a value, and only its status is empty.
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, std::nullopt);
  EXPECT_EQ(runner.output("tervalon-no-such-program", {}, 10s).error().to_string(),
            "tervalon-no-such-program: No such file or directory");
}

TEST(SpawnRunner, GivesUpWaitingAtTheLimitAndLeavesTheProgramRunning) {
  SpawnRunner runner;
  auto r = runner.run("sleep", {"5"}, 20ms);
  ASSERT_TRUE(r);
  // The same empty optional that the recording runner's tables use for "running".
  EXPECT_EQ(*r, std::nullopt);
}

TEST(SpawnRunner, ChildrenInheritNoDescriptorsOfOurs) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
  SpawnRunner runner;
  // /proc/self is resolved by the child, so the path asks whether the child has this descriptor
  // number open.
  std::string ours = "/proc/self/fd/" + std::to_string(fds[1]);
  // A control: descriptor 2 is found, so the 1 expected next means a closed descriptor and not an
  // unreadable /proc.
  EXPECT_EQ(runner.run("test", {"-e", "/proc/self/fd/2"}, 10s).value(), std::optional<int>(0));
  EXPECT_EQ(runner.run("test", {"-e", ours}, 10s).value(), std::optional<int>(1));
  // Both ends stay open until the children have run, or there would be nothing to inherit.
  close(fds[0]);
  close(fds[1]);
}

TEST(SpawnRunner, ReapsStartedChildren) {
  SpawnRunner runner;
  // start returns without waiting for the exit, so the children may be reaped only later and the
  // check below has to poll.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(runner.start("true", {}));
  // Each child is waited for by its reaper; none may stay behind as a zombie of ours.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    int zombies = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      // Only the all-digit entries of /proc are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The command name stands in parentheses and may itself contain spaces or a ")", so the last
      // one is sought. From "42 (a) b) Z 7", skipping two characters past it leaves "Z 7": state,
      // then parent. A process that vanished since the listing gives an empty line and is passed
      // over.
      auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      char state;
      int ppid;
      rest >> state >> ppid;
      // Zombies of other parents are not this runner's concern.
      if (state == 'Z' && ppid == getpid()) ++zombies;
    }
    if (zombies == 0) break;
    // Bounds the polling, so a child that is never reaped fails the test instead of hanging it.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << zombies << " zombies left";
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace
}  // namespace tervalon::input::actions
