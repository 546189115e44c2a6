#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tervalon::testing {

// What a started program's descriptors are. Each of `fds` makes the child's descriptor `first`
// a copy of the caller's `second`; `output` (when set) takes standard output and error, else they
// are the caller's. Every other descriptor of the caller stays closed in the program as long as
// the caller opens its own with O_CLOEXEC.
struct ChildIo {
  std::vector<std::pair<int, int>> fds;
  std::optional<std::filesystem::path> output;
};

// A program a test starts: a display, a window manager, a server. It runs in a process group of
// its own, and it ends with the test whatever happens: the object's end stops the whole group, and
// the kernel kills the program when the thread that started it dies first (a crash, an abort,
// ctest's timeout). So start it from the thread that outlives it: the test's own.
class ChildProcess {
 public:
  // Starts `argv` (looked up in PATH). Throws std::system_error when it cannot run.
  static ChildProcess start(std::vector<std::string> argv, const ChildIo& io = {});
  // Runs `body` in a forked copy of this process, which exits when it returns.
  static ChildProcess fork(const std::function<void()>& body);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        status_(std::exchange(other.status_, std::nullopt)),
        released_(std::exchange(other.released_, false)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }
  // True until the program has ended (reaps it then).
  bool running();
  // Waits up to `limit` for the program to end by itself; its wait status if it did.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGTERM to the group; SIGKILL to what is left after `grace`. The program's wait status, or -1
  // when there was none.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(30));
  // SIGKILL to the group, reaped at once: as a crash of the program looks to the others.
  int kill();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  bool reap(bool block);
  int end(int signal, std::chrono::milliseconds grace);
  // The group's id. An ended program stays unreaped until end(), which kills what is left of its
  // group: a reaped number can go to another test's program at once (pids wrap quickly).
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool released_ = false;  // reaped by somebody else: the number is no longer ours to signal
};

}  // namespace tervalon::testing
