#pragma once

// Admitting a controller that proved the one-time password: at once with full control, or, when
// "Ask me before someone connects" is on, after the local user answered the prompt.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "session_bridge/host_env.h"
#include "state/commands.h"
#include "state/state.h"
#include "tervalon/session/host.h"

namespace tervalon::desktop::bridge {

inline constexpr std::string_view kRequestExpired = "This request has expired";

// The prompt's record for the page: {"id", "name", "deviceId" (formatted), "addr"}.
Json incoming_ui(std::uint64_t id, const protocol::Hello& hello,
                 const session::host::Endpoint& addr);

// "control" and "view" exactly; anything else denies.
session::host::Decision decision_from_text(std::string_view text);

// The host's approval callback. Reads the setting when called; the answer is decided by that
// value even if the setting changes while the prompt is open.
session::host::ApproveFn approver(std::shared_ptr<const HostEnv> env,
                                  std::weak_ptr<shell::AppState> state);

// The prompt: tells the partner it is being asked, announces "incoming-request", brings the main
// window forward and waits for the answer at most the approval wait. Whichever way it ends (answered, timed out, or abandoned by
// the host because the partner left), its entry goes and "incoming-closed" is emitted once.
Task<session::host::Decision> ask_user(std::shared_ptr<const HostEnv> env,
                                       std::shared_ptr<shell::AppState> state,
                                       protocol::Hello hello, session::host::Endpoint addr,
                                       session::host::AskingFn asking = {});

// "respond_incoming" {id, decision}: null, or "This request has expired".
shell::Reply respond_incoming(shell::AppState& state, std::uint64_t id, std::string_view decision);
shell::Reply cmd_respond_incoming(shell::Context& ctx, const shell::Args& args);

}  // namespace tervalon::desktop::bridge
