// Runs a test command and ends, when it ends, everything it started: the daemons its private
// session bus activated, the displays and browsers of a node test, whatever they forked or
// detached (a new session or process group escapes a group kill). Each of them inherits a mark in
// its environment; the guard ends every process that carries its mark. When the guard itself is
// killed (ctest's timeout), the command dies with it and a watcher of its own ends the rest.
//
//   tervalon_test_guard <program> [args...]
//
// Exits with the command's status (128 + signal when it was killed).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tervalon/testing/child_process.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kMark = "TERVALON_TEST_GUARD";

volatile sig_atomic_t command_pid = 0;

// ctest's SIGTERM (or a ^C) goes to the command, which ends the usual way; the guard cleans up.
void pass_on(int signal) {
  if (command_pid > 0) ::kill(-command_pid, signal);
}

bool carries(pid_t pid, const std::string& entry) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string env;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) env.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Entries are NUL-separated; match a whole one.
  std::string needle = entry;
  needle.push_back('\0');
  return env.starts_with(needle) || env.find('\0' + needle) != std::string::npos;
}

// The live processes (zombies have no environment left) that carry the mark.
std::vector<pid_t> marked(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    if (carries(static_cast<pid_t>(pid), entry)) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

void reap_adopted() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// SIGTERM to every marked process, SIGKILL to those still there after a grace; until none is left.
// A process in the middle of an exec shows no environment for a moment, so only several empty
// looks in a row count as none left.
void end_marked(const std::string& entry) {
  const auto grace = std::chrono::steady_clock::now() + 5s;
  for (int quiet = 0; quiet < 5;) {
    const auto left = marked(entry);
    quiet = left.empty() ? quiet + 1 : 0;
    const int signal = std::chrono::steady_clock::now() < grace ? SIGTERM : SIGKILL;
    for (pid_t p : left) ::kill(p, signal);
    std::this_thread::sleep_for(20ms);
    reap_adopted();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [args...]\n", argv[0]);
    return 2;
  }
  std::random_device random;
  const std::string entry = std::string(kMark) + "=" + std::to_string(::getpid()) + "-" +
                            std::to_string(random()) + std::to_string(random());

  // The watcher: outside the guard's group and session and output, so nothing that kills or waits
  // for the test reaches it; it ends the marked processes once the guard is gone, however it went.
  int alive[2], apart[2];
  if (::pipe2(alive, O_CLOEXEC) != 0 || ::pipe2(apart, O_CLOEXEC) != 0) return 2;
  pid_t watcher = ::fork();
  if (watcher == 0) {
    ::setsid();
    ::close(apart[0]);
    ::close(apart[1]);  // it has left the guard's group: the guard may go on
    int null = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    ::close(alive[1]);
    char c;
    while (::read(alive[0], &c, 1) < 0 && errno == EINTR) {
    }
    end_marked(entry);
    ::_exit(0);
  }
  ::close(alive[0]);
  // A kill of the guard's group before the watcher has left it would take the watcher too.
  ::close(apart[1]);
  char c;
  while (::read(apart[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(apart[0]);

  // Daemons that detach themselves come back to the guard when their parents end.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::setenv(kMark, entry.substr(std::strlen(kMark) + 1).c_str(), 1);
  struct sigaction forward {};
  forward.sa_handler = pass_on;
  forward.sa_flags = SA_RESTART;
  sigemptyset(&forward.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &forward, nullptr);

  int status = -1;
  try {
    auto command = tervalon::testing::ChildProcess::start(std::vector<std::string>(argv + 1, argv + argc));
    command_pid = command.pid();
    // Until the command ends; adopted orphans are reaped on the way.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (info.si_pid == command.pid()) break;
      ::waitpid(info.si_pid, nullptr, 0);
    }
    command_pid = 0;
    // Reaped here, before the sweep below reaps any child: the group kill must come first.
    status = command.stop();
    end_marked(entry);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "tervalon_test_guard: %s\n", e.what());
    end_marked(entry);
    return 127;
  }
  ::close(alive[1]);
  ::waitpid(watcher, nullptr, 0);
  if (status == -1) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
