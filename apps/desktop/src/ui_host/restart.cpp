/*
 * Finds the running program's file and starts it again in place of the current process, so control
 * comes back to the caller only when that failed.
 */
#include "ui_host/restart.h"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tervalon::desktop {

std::filesystem::path own_executable() {
  // An unreadable link gives an empty path instead of an exception, and restart_process refuses an
  // empty path.
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

Status restart_process(const std::filesystem::path& executable,
                       std::span<const std::string> args) {
  if (executable.empty()) return fail("cannot restart: the program's file is unknown");
  std::vector<char*> argv;
  // The pointers borrow from args, which must stay alive and unchanged until execv has run.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(executable.c_str()));
  argv.push_back(nullptr);
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execv(executable.c_str(), argv.data());
  return fail("cannot restart {}: {}", executable.string(), std::strerror(errno));
}

}  // namespace tervalon::desktop
