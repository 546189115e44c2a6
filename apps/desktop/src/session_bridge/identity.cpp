/*
 * Works out the name, id and public key with which this computer introduces itself. computer_name
 * gets the name from the hostname program, by way of hostname_output and one cached function kept
 * for the whole process. our_hello joins that name with the id and key from the config.
 */
#include "session_bridge/identity.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "state/computer_name.h"
#include "tervalon/session/controller.h"

extern char** environ;

namespace tervalon::desktop::bridge {

std::optional<std::string> hostname_output() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "hostname";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "hostname", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[512];
  // End of file can arrive only because this process has closed its own write end above.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // A host name is short; a program that says more is not the one we meant.
      if (out.size() < 64 * 1024) out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  // Collects the child so that no zombie remains; an interrupting signal only restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

std::function<std::string()> make_computer_name(
    std::function<std::optional<std::string>()> hostname,
    std::function<std::optional<std::string>()> computer_name_var) {
  return shell::cached_computer_name(std::move(hostname), std::move(computer_name_var));
}

std::string computer_name() {
  static const std::function<std::string()> cached = make_computer_name(hostname_output, nullptr);
  return cached();
}

protocol::Hello our_hello(shell::AppState& state, const std::string& name) {
  std::string id;
  std::vector<std::uint8_t> key;
  {
    auto cfg = state.config->lock();
    id = cfg->device_id;
    // Copied while locked, so that id and key belong together. Without a public key the vector
    // stays empty, and the hello is built after the lock is released.
    if (auto pk = cfg->public_key()) key.assign(pk->begin(), pk->end());
  }
  return session::hello(std::move(id), name, std::move(key));
}

protocol::Hello our_hello(shell::AppState& state) { return our_hello(state, computer_name()); }

}  // namespace tervalon::desktop::bridge
