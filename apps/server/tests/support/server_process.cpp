#include "server_process.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include <atomic>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "validate.h"

namespace tervalon::server::testing {

Result<std::unique_ptr<ServerProcess>> ServerProcess::start(std::filesystem::path program,
                                                             std::vector<std::string> args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  try {
    p->process_ = tervalon::testing::ChildProcess::start(argv_text, {.fds = {{STDOUT_FILENO, pipe_fds[1]}}});
  } catch (const std::system_error& e) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return fail("cannot start {}: {}", program.string(), e.what());
  }
  ::close(pipe_fds[1]);
  p->out_ = pipe_fds[0];

  // Read lines until the ready line; give up after a minute (a loaded sanitized build is slow).
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto nl = buffer.find('\n');
    while (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      constexpr std::string_view kReady = "tervalon-server ready ";
      if (line.starts_with(kReady)) {
        auto field = [&](std::string_view name) -> std::string {
          auto at = line.find(std::string(name) + "=");
          if (at == std::string::npos) return {};
          auto start = at + name.size() + 1;
          return line.substr(start, line.find(' ', start) - start);
        };
        auto address = parse_socket_address(field("address"));
        if (!address) return fail("bad ready line: {}", line);
        p->address_ = *address;
        p->key_ = field("key");
        // Keep draining the child's output so that it never blocks on a full pipe.
        int fd = p->out_;
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread([fd, done] {
          char chunk[4096];
          while (::read(fd, chunk, sizeof chunk) > 0) {
          }
          ::close(fd);
        }).detach();
        p->drain_ = done;
        return p;
      }
      nl = buffer.find('\n');
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("the server printed no ready line");
    pollfd pfd{p->out_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    auto n = ::read(p->out_, chunk, sizeof chunk);
    if (n <= 0) return fail("the server ended before it was ready");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

int ServerProcess::stop() { return process_.stop(); }

ServerProcess::~ServerProcess() {
  stop();
  // The drain thread ends when the pipe closes with the child's end; the read end stays open
  // until then (closing it under the thread would race with fd reuse).
}

}  // namespace tervalon::server::testing
