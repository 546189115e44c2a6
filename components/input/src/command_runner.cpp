/*
 * Starts other programs with posix_spawnp and collects their exit status within a time limit. The
 * three public methods share spawn, which sets the child's descriptors, signal state and session.
 * A started child then has to be waited for: run and output poll waitpid until a deadline, while
 * start, and the other two once time is up, hand the pid to a detached thread. A child that
 * outlasts its limit is not killed; it runs on and the caller gets no exit code.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "tervalon/base/log.h"
#include "tervalon/input/actions.h"

extern char** environ;

namespace tervalon::input::actions {
namespace {

std::string system_text(int err) { return std::system_category().message(err); }

// Owns the spawn attributes so every exit path frees them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Nonzero once a checked setup step has failed; the steps after it are skipped and spawn refuses
  // to start the program.
  int error = 0;

  // `out`: the descriptor that becomes the child's standard output, or -1 to keep ours.
  explicit SpawnSetup(int out = -1) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Standard input from /dev/null; everything above standard error closed, whatever its
    // close-on-exec flag, so no socket or file of ours lives on in the child.
    error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in the child in the order added, so the copy to 1 must precede the closing
    // of descriptors from 3 up, which takes the original with it.
    if (!error && out >= 0) error = posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    // Blocked and ignored signals survive exec; without these two the program would inherit ours.
    if (!error) error = posix_spawnattr_setsigmask(&attr, &empty);
    if (!error) error = posix_spawnattr_setsigdefault(&attr, &all);
    // A session of its own: the program outlives us and is not hit by signals to our group.
    if (!error) {
      error = posix_spawnattr_setflags(
          &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    int out = -1) {
  if (program.empty()) return fail("{}: {}", program, system_text(ENOENT));
  // The pointers borrow from program and args, which outlive the call below. "ls" with {"-l"}
  // becomes {"ls", "-l", nullptr}, hence the size + 2.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup(out);
  if (setup.error) return fail("{}: {}", program, system_text(setup.error));
  pid_t pid = -1;
  // The error number is the return value; errno is not used.
  int err = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (err) return fail("{}: {}", program, system_text(err));
  return pid;
}

// Waits for the child on a thread of its own so it never lingers as a zombie.
void reap_later(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    log::get("input")->warn("cannot wait for process {}: {}", pid, e.what());
  }
}

// Folds a wait status into one number as shells do: exit(3) gives 3, death by SIGKILL gives 128 +
// 9 = 137.
int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Status SpawnRunner::start(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn(program, args);
  if (!pid) return std::unexpected(pid.error());
  reap_later(*pid);
  return {};
}

Result<std::optional<int>> SpawnRunner::run(const std::string& program,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit) {
  auto pid = spawn(program, args);
  if (!pid) return std::unexpected(pid.error());
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(*pid, &status, WNOHANG);
    if (r == *pid) return exit_code(status);
    if (r < 0 && errno != EINTR) return fail("{}: {}", program, system_text(errno));
    // Checked after waitpid, so even a zero limit looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    // Waits 1, 2, 4, 8, 16, 32, then 50 ms: short programs are noticed quickly and long ones cost
    // little.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  reap_later(*pid);
  return std::optional<int>();
}

Result<CommandRunner::Output> SpawnRunner::output(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("{}: {}", program, system_text(errno));
  // Our copy of the write end is closed right after, whether or not the program started; while it
  // stayed open, read could not report the end of the output.
  auto pid = spawn(program, args, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  constexpr std::size_t kMaxOutput = 64 * 1024;
  Output out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Read to the end of the output (the program closed it or ended), then wait for the status.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout, which means no limit, away from poll.
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the cap, reading goes on and the bytes are dropped, so the program does not stall on a
    // full pipe. With 65000 bytes held, a read of 4096 adds only 536.
    if (out.text.size() < kMaxOutput) {
      out.text.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxOutput - out.text.size()));
    }
  }
  ::close(fds[0]);
  // The deadline is the one used for reading, so the limit covers both phases.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      out.status = exit_code(status);
      return out;
    }
    if (r < 0 && errno != EINTR) return fail("{}: {}", program, system_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  // Out of time is not an error here: the text read so far is returned, with the status left
  // unset.
  reap_later(*pid);
  return out;
}

CommandRunner& system_runner() {
  static SpawnRunner runner;
  return runner;
}

}  // namespace tervalon::input::actions
