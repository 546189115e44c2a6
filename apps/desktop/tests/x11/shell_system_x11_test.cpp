#include <gtest/gtest.h>

#include <cstdlib>

#include "private_server.h"
#include "shell/system.h"

namespace tervalon::desktop::shell {
namespace {

// The probes against real X servers: one as a desktop has it, one without synthetic input.
TEST(ShellSystemX11, PermissionsProbeTheDisplay) {
  TERVALON_START_X_SERVER(full);
  EXPECT_EQ(system::permissions(system::x11_probes(full.name())).to_json().dump(),
            R"({"required":true,"screenRecording":true,"accessibility":true})");

  auto started = x11::testing::PrivateServer::start_with(
      {"-screen", "0", "640x480x24", "-extension", "XTEST"});
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(system::permissions(system::x11_probes(started->name())).to_json().dump(),
            R"({"required":true,"screenRecording":true,"accessibility":false})");

  // A server that went away grants nothing.
  const std::string gone = started->name();
  started->kill();
  EXPECT_EQ(system::permissions(system::x11_probes(gone)).to_json().dump(),
            R"({"required":true,"screenRecording":false,"accessibility":false})");
}

}  // namespace
}  // namespace tervalon::desktop::shell
