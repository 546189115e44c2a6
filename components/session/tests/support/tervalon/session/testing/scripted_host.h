#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/protocol/peer.h"
#include "tervalon/transport/auth.h"
#include "tervalon/transport/control.h"
#include "tervalon/transport/stream.h"

// The host's half of a sign-in for controller tests: the real password exchange on the control
// stream, then whatever the test scripts.
namespace tervalon::session::testing {

struct ScriptedHost {
  protocol::Hello hello;
  transport::auth::HostPasswords passwords;
};

// A host greeting of the given version and ID.
protocol::Hello host_hello(std::uint32_t version, std::string device_id = "123456789");

struct HostSide {
  transport::ControlStream control;
  protocol::Hello controller_hello;
  std::optional<protocol::TwoFactor> two_factor;  // read when the controller is at 7 or more
};

// Accepts the control stream and runs the host's sign-in. A wrong password closes the
// connection with code 1 "Wrong password" and fails with "refused". When `read_two_factor` is
// set and both sides are at 7 or more, the next payload must be the TwoFactor.
Task<Result<HostSide>> host_sign_in(transport::Connection& connection, ScriptedHost host,
                                    bool read_two_factor = true);

// A display list of one 1280x720 screen.
protocol::DisplayInfo one_display(bool control_allowed);

}  // namespace tervalon::session::testing
