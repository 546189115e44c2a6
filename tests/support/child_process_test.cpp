// Programs started through ChildProcess or under the guard end with what started them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "tervalon/testing/child_process.h"

namespace tervalon::testing {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie nobody reaps (a container's first process may not).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  if (!(stat >> pid_field >> name >> state)) return true;
  return state == "Z" || state == "X";
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The first line read from `fd`.
std::string first_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST(ChildProcess, EndsWhenTheProcessThatStartedItIsKilled) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // A stand-in for a test process that ctest's timeout kills.
  auto test = ChildProcess::fork([&] {
    auto program = ChildProcess::start({"sleep", "1000"});
    const std::string pid = std::to_string(program.pid()) + "\n";
    (void)!::write(fds[1], pid.data(), pid.size());
    for (;;) ::pause();
  });
  ::close(fds[1]);
  const pid_t program = std::stoi(first_line(fds[0]));
  ::close(fds[0]);
  ASSERT_FALSE(ended(program));
  test.kill();
  EXPECT_TRUE(ends_within(program, 60s)) << "sleep " << program << " outlived its test";
  if (!ended(program)) ::kill(program, SIGKILL);
}

TEST(ChildProcess, StopEndsWhatTheProgramStartedInItsGroup) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto shell = ChildProcess::start({"sh", "-c", "sleep 1000 & echo $!; wait"}, {.fds = {{1, fds[1]}}});
  ::close(fds[1]);
  const pid_t sleeper = std::stoi(first_line(fds[0]));
  ::close(fds[0]);
  EXPECT_TRUE(shell.running());
  shell.stop();
  EXPECT_FALSE(shell.running());
  EXPECT_TRUE(ends_within(sleeper, 60s));
  if (!ended(sleeper)) ::kill(sleeper, SIGKILL);
}

TEST(ChildProcess, GivesTheExitStatusAndReportsAProgramThatCannotRun) {
  auto done = ChildProcess::start({"sh", "-c", "exit 3"});
  auto status = done.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
  auto killed = ChildProcess::start({"sh", "-c", "kill -9 $$"});
  status = killed.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_EQ(killed.stop(), *status);
  EXPECT_THROW(ChildProcess::start({"/nonexistent/tervalon-no-such-program"}), std::system_error);
}

// A program that ended by itself keeps its number (a zombie) until it is stopped, so the group
// kill of its leftovers cannot reach another program that was given the number meanwhile.
TEST(ChildProcess, AnEndedProgramHoldsItsGroupUntilStoppedAndItsLeftoversGoWithIt) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto program = ChildProcess::start({"sh", "-c", "sleep 1000 & echo $!; exit 4"}, {.fds = {{1, fds[1]}}});
  ::close(fds[1]);
  const pid_t leftover = std::stoi(first_line(fds[0]));
  ::close(fds[0]);
  const pid_t leader = program.pid();
  auto status = program.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4);
  EXPECT_FALSE(program.running());
  EXPECT_TRUE(ended(leader));
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(leader))) << "reaped before its stop";
  EXPECT_FALSE(ended(leftover));
  EXPECT_EQ(program.stop(), *status);
  EXPECT_TRUE(ends_within(leftover, 60s)) << "sleep " << leftover << " outlived its group's stop";
  if (!ended(leftover)) ::kill(leftover, SIGKILL);
}

// The guard: its command's status, and nothing the command left behind, detached or not.
TEST(TestGuard, EndsWhatTheCommandLeftBehindAndPassesItsStatusOn) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto guard = ChildProcess::start(
      {TERVALON_TEST_GUARD, "sh", "-c", "setsid sleep 1000 & echo $!; (sleep 1001 &); exit 5"},
      {.fds = {{1, fds[1]}}});
  ::close(fds[1]);
  const pid_t detached = std::stoi(first_line(fds[0]));
  auto status = guard.wait(120s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 5);
  EXPECT_TRUE(ended(detached)) << "sleep " << detached << " outlived the guard";
  // Everything that held the output is gone too, so a reader sees its end (ctest waits for it).
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
  if (!ended(detached)) ::kill(detached, SIGKILL);
}

TEST(TestGuard, EndsTheCommandsProcessesWhenItIsKilled) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto guard = ChildProcess::start({TERVALON_TEST_GUARD, "sh", "-c", "setsid sleep 1000 & echo $!; wait"},
                                   {.fds = {{1, fds[1]}}});
  ::close(fds[1]);
  const pid_t detached = std::stoi(first_line(fds[0]));
  ::close(fds[0]);
  ASSERT_FALSE(ended(detached));
  guard.kill();
  EXPECT_TRUE(ends_within(detached, 60s)) << "sleep " << detached << " outlived the killed guard";
  if (!ended(detached)) ::kill(detached, SIGKILL);
}

}  // namespace
}  // namespace tervalon::testing
