#pragma once

#include <memory>
#include <string>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/session/controller.h"
#include "tervalon/session/rendezvous.h"
#include "tervalon/transport/node.h"

namespace tervalon::session::controller {

// Looks the device up at the rendezvous server, reaches it over its candidates or the relay, and
// signs in. The host must greet with the ID asked for.
Task<Result<Started>> connect_id(transport::Node node,
                                 std::shared_ptr<const rendezvous::RendezvousClient> client,
                                 std::string device_id, SignIn sign_in, ProgressFn on_progress,
                                 Options options, transport::ConnectTimings timings = {});

}  // namespace tervalon::session::controller
