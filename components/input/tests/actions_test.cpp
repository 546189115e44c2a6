#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tervalon/input/actions.h"

namespace tervalon::input::actions {
namespace {

using namespace std::chrono_literals;

// Records what would have run; answers from a table of outcomes per program.
class RecordingRunner final : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    bool waited;
    friend bool operator==(const Call&, const Call&) = default;
  };
  // An exit status, "running" (none), or a start failure.
  std::map<std::string, Result<std::optional<int>>> outcomes;
  std::vector<Call> calls;

  Status start(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back({program, args, false});
    auto r = outcome(program);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  Result<std::optional<int>> run(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds) override {
    calls.push_back({program, args, true});
    return outcome(program);
  }

 private:
  Result<std::optional<int>> outcome(const std::string& program) {
    auto it = outcomes.find(program);
    if (it == outcomes.end()) return fail("{}: No such file or directory", program);
    return it->second;
  }
};

TEST(LockScreen, UsesTheFirstLockerThatWorks) {
  RecordingRunner runner;
  runner.outcomes.emplace("xdg-screensaver", std::optional<int>(0));
  ASSERT_TRUE(lock_screen(runner));
  EXPECT_EQ(runner.calls,
            (std::vector<RecordingRunner::Call>{{"xdg-screensaver", {"lock"}, true}}));
}

TEST(LockScreen, FallsBackInOrderAndCountsAStillRunningLockerAsLocked) {
  RecordingRunner runner;
  runner.outcomes.emplace("xdg-screensaver", std::optional<int>(4));
  runner.outcomes.emplace("loginctl", std::optional<int>());
  ASSERT_TRUE(lock_screen(runner));
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[1], (RecordingRunner::Call{"loginctl", {"lock-session"}, true}));
}

TEST(LockScreen, ReportsTheLastFailure) {
  RecordingRunner runner;
  runner.outcomes.emplace("loginctl", std::optional<int>(1));
  runner.outcomes.emplace("xset", std::optional<int>(1));
  auto r = lock_screen(runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "could not lock the screen: xset dpms force off exited with status 1");
  EXPECT_EQ(runner.calls.size(), 3u);
}

TEST(Restart, AsksSystemdAndReportsARefusal) {
  RecordingRunner runner;
  runner.outcomes.emplace("systemctl", std::optional<int>(0));
  ASSERT_TRUE(restart(runner));
  EXPECT_EQ(runner.calls, (std::vector<RecordingRunner::Call>{{"systemctl", {"reboot"}, true}}));

  runner.outcomes.insert_or_assign("systemctl", std::optional<int>(1));
  auto r = restart(runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "systemctl reboot exited with status 1");

  runner.outcomes.erase("systemctl");
  EXPECT_EQ(restart(runner).error().to_string(), "systemctl: No such file or directory");
}

TEST(OpenTaskManager, StartsTheFirstInstalledMonitorWithoutWaiting) {
  RecordingRunner runner;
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
  EXPECT_EQ(runner.calls.back(),
            (RecordingRunner::Call{"x-terminal-emulator", {"-e", "top"}, false}));
}

// The real runner, on harmless programs only.
TEST(SpawnRunner, ReportsExitStatusAndStartFailures) {
  SpawnRunner runner;
  EXPECT_EQ(runner.run("/bin/true", {}, 10s).value(), std::optional<int>(0));
  EXPECT_EQ(runner.run("false", {}, 10s).value(), std::optional<int>(1));  // found on PATH
  EXPECT_EQ(runner.run("test", {"a", "=", "a"}, 10s).value(), std::optional<int>(0));
  EXPECT_EQ(runner.run("test", {"a b", "=", "a"}, 10s).value(), std::optional<int>(1))
      << "arguments reach the program unsplit";

  auto missing = runner.run("tervalon-no-such-program", {}, 10s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "tervalon-no-such-program: No such file or directory");
  auto missing_start = run("/nonexistent/prog", {}, runner);
  ASSERT_FALSE(missing_start);
  EXPECT_EQ(missing_start.error().to_string(), "/nonexistent/prog: No such file or directory");
  EXPECT_TRUE(run("/bin/true", {}, runner));
}

TEST(SpawnRunner, GivesUpWaitingAtTheLimitAndLeavesTheProgramRunning) {
  SpawnRunner runner;
  auto r = runner.run("sleep", {"0.5"}, 20ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

TEST(SpawnRunner, ChildrenInheritNoDescriptorsOfOurs) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
  SpawnRunner runner;
  std::string ours = "/proc/self/fd/" + std::to_string(fds[1]);
  EXPECT_EQ(runner.run("test", {"-e", "/proc/self/fd/2"}, 10s).value(), std::optional<int>(0));
  EXPECT_EQ(runner.run("test", {"-e", ours}, 10s).value(), std::optional<int>(1));
  close(fds[0]);
  close(fds[1]);
}

TEST(SpawnRunner, ReapsStartedChildren) {
  SpawnRunner runner;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(runner.start("true", {}));
  // Each child is waited for by its reaper; none may stay behind as a zombie of ours.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    int zombies = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      char state;
      int ppid;
      rest >> state >> ppid;
      if (state == 'Z' && ppid == getpid()) ++zombies;
    }
    if (zombies == 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << zombies << " zombies left";
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace
}  // namespace tervalon::input::actions
