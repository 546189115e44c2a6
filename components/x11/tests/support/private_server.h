#pragma once

#include <string>
#include <vector>

#include "tervalon/base/error.h"
#include "tervalon/testing/child_process.h"

namespace tervalon::x11::testing {

// An Xvfb of the test's own, started with -displayfd so no display number is guessed.
// Tests of the X11 layers run against one each: they grab devices, inject input and change the
// monitor layout, which must not reach other tests running at the same time.
class PrivateServer {
 public:
  static Result<PrivateServer> start(int width = 1024, int height = 768);
  // With the server arguments given in full (screens, extensions), after -displayfd.
  static Result<PrivateServer> start_with(std::vector<std::string> args);
  PrivateServer(PrivateServer&& other) noexcept = default;
  PrivateServer& operator=(PrivateServer&&) = delete;

  // ":N"
  const std::string& name() const { return name_; }
  pid_t pid() const { return process_.pid(); }
  // Ends the server now (as a crash of the X server would look to its clients).
  void kill();

 private:
  PrivateServer(tervalon::testing::ChildProcess process, std::string name)
      : process_(std::move(process)), name_(std::move(name)) {}
  tervalon::testing::ChildProcess process_;
  std::string name_;
};

// Skips the test with a visible reason when there is no X environment to test in (DISPLAY
// unset); else starts a private server.
#define TERVALON_START_X_SERVER(var, ...)                                               \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: no X11 to test against"; \
  auto var##_started = ::tervalon::x11::testing::PrivateServer::start(__VA_ARGS__);      \
  ASSERT_TRUE(var##_started) << var##_started.error().to_string();                       \
  auto& var = *var##_started

}  // namespace tervalon::x11::testing
