#include "tervalon/testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace tervalon::testing {
namespace {

// In the new child, before anything else: its own group, and death with the parent. A parent
// that died before the request took hold is caught by the pid check.
void bind_to_parent(pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(126);
  // The test may block or ignore signals the program relies on; exec keeps both.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(s, SIG_DFL);
}

}  // namespace

ChildProcess ChildProcess::start(std::vector<std::string> argv, const ChildIo& io) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program to start");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  std::vector<std::pair<int, int>> fds = io.fds;
  int output = -1;
  if (io.output) {
    output = ::open(io.output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0) throw std::system_error(errno, std::generic_category(), io.output->string());
    fds.emplace_back(1, output);
    fds.emplace_back(2, output);
  }
  // Set aside before the fork: the child may not allocate.
  std::vector<int> moved(fds.size(), -1);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    if (output >= 0) ::close(output);
    throw std::system_error(e, std::generic_category(), "pipe");
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    bind_to_parent(parent);
    // Out of the way first, so that no target overwrites a source still to be copied.
    for (std::size_t i = 0; i < fds.size(); ++i) moved[i] = ::fcntl(fds[i].second, F_DUPFD_CLOEXEC, 64);
    for (std::size_t i = 0; i < fds.size(); ++i) ::dup2(moved[i], fds[i].first);
    ::execvp(args[0], args.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  int e = errno;
  ::close(report[1]);
  if (output >= 0) ::close(output);
  if (pid < 0) {
    ::close(report[0]);
    throw std::system_error(e, std::generic_category(), "fork");
  }
  ::setpgid(pid, pid);
  ChildProcess child(pid);
  int exec_error = 0;
  ssize_t n;
  do n = ::read(report[0], &exec_error, sizeof exec_error);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    child.reap(true);
    throw std::system_error(exec_error, std::generic_category(), "cannot run " + argv[0]);
  }
  return child;
}

ChildProcess ChildProcess::fork(const std::function<void()>& body) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    bind_to_parent(parent);
    try {
      body();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::setpgid(pid, pid);
  return ChildProcess(pid);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    released_ = std::exchange(other.released_, false);
  }
  return *this;
}

// Looks without reaping: the ended leader stays a zombie until end(), so its number, which is also
// its group's, cannot go to another process that a later group kill would hit.
bool ChildProcess::reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    // Not ours to wait for any more: somebody else reaped it, so its number may be anybody's.
    status_ = -1;
    released_ = true;
    return true;
  }
  if (info.si_pid == 0) return false;
  switch (info.si_code) {
    case CLD_EXITED: status_ = (info.si_status & 0xff) << 8; break;
    case CLD_KILLED: status_ = info.si_status & 0x7f; break;
    case CLD_DUMPED: status_ = (info.si_status & 0x7f) | 0x80; break;
    default: status_ = -1;
  }
  return true;
}

bool ChildProcess::running() { return pid_ > 0 && !reap(false); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int ChildProcess::end(int signal, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!status_) {
    ::kill(-pid_, signal);
    if (!wait(grace)) {
      ::kill(-pid_, SIGKILL);
      reap(true);
    }
  }
  // Whatever the program started in its group goes with it; then the leader is reaped.
  if (!released_) {
    ::kill(-pid_, SIGKILL);
    pid_t r;
    do r = ::waitpid(pid_, nullptr, 0);
    while (r < 0 && errno == EINTR);
  }
  pid_ = -1;
  released_ = false;
  return status_.value_or(-1);
}

int ChildProcess::stop(std::chrono::milliseconds grace) { return end(SIGTERM, grace); }

int ChildProcess::kill() { return end(SIGKILL, std::chrono::seconds(30)); }

}  // namespace tervalon::testing
