/*
 * Starts an Xvfb for a test and learns its display name from the server itself. A pipe's write end
 * becomes the child's descriptor 3, and the number read from the other end becomes ":N".
 */
#include "private_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace tervalon::x11::testing {

using tervalon::testing::ChildProcess;

Result<PrivateServer> PrivateServer::start(int width, int height) {
  // Width, height and depth as Xvfb expects them: 1024 and 768 give "1024x768x24".
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  return start_with({"-screen", "0", screen});
}

Result<PrivateServer> PrivateServer::start_with(std::vector<std::string> server_args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
  // The 3 after -displayfd must match the descriptor mapped in start() below. With -noreset the
  // server keeps its state when its last client disconnects.
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), server_args.begin(), server_args.end());
  ChildProcess process;
  try {
    process = ChildProcess::start(args, {.fds = {{3, fds[1]}}, .output = "/dev/null"});
  } catch (const std::system_error& e) {
    close(fds[0]);
    close(fds[1]);
    return fail("cannot start Xvfb: {}", e.what());
  }
  // With our copy of the write end closed, a server that dies early ends the read at once instead
  // of using up the minute.
  close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // Worked out afresh each round, so interrupted polls and partial reads share one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) return fail("Xvfb did not report its display");
  return PrivateServer(std::move(process), ":" + number);
}

void PrivateServer::kill() { process_.stop(); }

}  // namespace tervalon::x11::testing
