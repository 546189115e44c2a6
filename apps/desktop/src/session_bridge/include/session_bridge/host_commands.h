/*
 * Declares the commands for the sessions hosted on this computer, and the bridge from a partner's
 * remote actions to the local ones. host_handle takes the running host out of the application
 * state, so its result has to be checked for none before use. On the other side, action_handler
 * turns a LocalActions into the callback form the host engine calls, and the texts here are the
 * wording for its outcomes.
 */
#pragma once

// The host's own commands on its incoming sessions, and what a controller's remote actions do
// here.

#include <memory>
#include <string_view>

#include "session_bridge/host_env.h"
#include "state/commands.h"
#include "state/state.h"
#include "tervalon/session/host.h"

namespace tervalon::desktop::bridge {

inline constexpr std::string_view kNotHosting = "not accepting connections";

// The running host, or none.
std::shared_ptr<session::host::HostHandle> host_handle(shell::AppState& state);

shell::Reply cmd_host_disconnect(shell::Context& ctx, const shell::Args& args);
shell::Reply cmd_host_send_files(shell::Context& ctx, const shell::Args& args);
shell::Reply cmd_host_cancel_transfer(shell::Context& ctx, const shell::Args& args);
shell::Reply cmd_host_set_file_access(shell::Context& ctx, const shell::Args& args);
// A coroutine may go on after its caller has returned, so it takes context and arguments by value;
// the plain commands borrow theirs, as they reply before returning.
Task<shell::Reply> cmd_host_record_request(shell::Context ctx, shell::Args args);
shell::Reply cmd_host_record_respond(shell::Context& ctx, const shell::Args& args);
shell::Reply cmd_host_record_stop(shell::Context& ctx, const shell::Args& args);
Task<shell::Reply> cmd_host_set_mic(shell::Context ctx, shell::Args args);
shell::Reply cmd_host_send_chat(shell::Context& ctx, const shell::Args& args);

// The texts a controller sees after an action ran.
std::string task_manager_text(std::string_view name);
inline constexpr std::string_view kLockedText = "Locked the remote computer";
// The two restart texts differ in what they promise: reconnecting without help holds only where
// Tervalon starts at sign-in, otherwise the partner is told that someone has to open it there.
inline constexpr std::string_view kRestartReconnects =
    "Restarting the remote computer. Tervalon reconnects once it is back and signed in.";
inline constexpr std::string_view kRestartNoAutostart =
    "Restarting the remote computer. Tervalon isn't set to start at sign-in there, so someone "
    "will need to open it.";
inline constexpr std::string_view kPrivacyOnText =
    "Privacy mode on: the remote screen is dark and its keyboard and mouse are blocked (Esc ×3 "
    "there ends it)";
inline constexpr std::string_view kPrivacyOffText = "Privacy mode off";

// The host's remote-action callback over `actions`.
session::host::ActionFn action_handler(std::shared_ptr<LocalActions> actions);

}  // namespace tervalon::desktop::bridge
