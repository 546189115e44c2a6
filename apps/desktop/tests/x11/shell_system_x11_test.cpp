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
            R"({"required":true,"screenRecording":true,"accessibility":true,"session":"x11"})");

  auto started = x11::testing::PrivateServer::start_with(
      {"-screen", "0", "640x480x24", "-extension", "XTEST"});
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(system::permissions(system::x11_probes(started->name())).to_json().dump(),
            R"({"required":true,"screenRecording":true,"accessibility":false,"session":"x11"})");

  // No server grants nothing. The killed server's number is not used: a server started by a
  // parallel test takes the lowest free number at once; -displayfd never goes past 65535.
  EXPECT_EQ(system::permissions(system::x11_probes(":70000")).to_json().dump(),
            R"({"required":true,"screenRecording":false,"accessibility":false,"session":"x11"})");
}

}  // namespace
}  // namespace tervalon::desktop::shell
