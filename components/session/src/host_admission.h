#pragma once

// Admission of a controller to the host: the lockout and the sign-in places, the password and
// two-factor check, the user's approval and the desktop's consent. Private to the session
// component.

#include <memory>
#include <optional>

#include "tervalon/base/async.h"
#include "tervalon/session/host.h"
#include "tervalon/transport/control.h"

namespace tervalon::session::host {

struct Admitted {
  transport::ControlStream control;
  protocol::Hello hello;
  bool permanent = false;
};

struct Admission {
  Admitted admitted;
  bool control = true;            // false: view only
  std::shared_ptr<void> desktop;  // the desktop's consent, held for as long as the session runs
};

// Everything before the session. Nothing when the controller was turned away or left (its
// connection is closed with the reason then).
Task<Result<std::optional<Admission>>> admit(std::shared_ptr<transport::Connection> connection,
                                             std::shared_ptr<const HostOptions> options,
                                             std::shared_ptr<SignInGate> gate, Endpoint addr);

}  // namespace tervalon::session::host
