#pragma once

// Between how the controller connects and the running session. Private to the session component.

#include <memory>
#include <optional>

#include "tervalon/session/controller.h"
#include "tervalon/transport/control.h"

namespace tervalon::session::controller {

// Starts the session's tasks over a signed-in control stream.
Started begin_session(std::shared_ptr<transport::Connection> connection,
                      std::optional<transport::Node> node, protocol::Hello peer,
                      protocol::DisplayInfo display, transport::ControlStream control, Route route,
                      Options options);

}  // namespace tervalon::session::controller
