#pragma once

// The commands of an open controller tab, by tab number: folders and files, chat, remote
// actions, session controls, the microphone, recording, and ending the tab.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/commands.h"
#include "state/state.h"
#include "tervalon/protocol/peer.h"
#include "tervalon/session/controller.h"

namespace tervalon::desktop::bridge {

inline constexpr std::string_view kNotConnected = "not connected";

// The open tab's session, or "not connected".
std::expected<std::shared_ptr<session::controller::ControllerSession>, std::string> tab_session(
    shell::AppState& state, std::uint64_t tab);

// Exact, case-sensitive names.
std::optional<protocol::ControlKind> control_kind(std::string_view name);
std::optional<protocol::HostActionKind> action_kind(std::string_view name);

Json remote_listing_json(const protocol::DirListing& listing);

Task<shell::Reply> cmd_list_remote_dir(shell::Context ctx, shell::Args args);
Task<shell::Reply> cmd_download_remote(shell::Context ctx, shell::Args args);
Task<shell::Reply> cmd_upload_files(shell::Context ctx, shell::Args args);
Task<shell::Reply> cmd_cancel_transfer(shell::Context ctx, shell::Args args);
Task<shell::Reply> cmd_send_chat(shell::Context ctx, shell::Args args);
Task<shell::Reply> cmd_remote_action(shell::Context ctx, shell::Args args);
Task<shell::Reply> cmd_send_control(shell::Context ctx, shell::Args args);
Task<shell::Reply> cmd_set_mic(shell::Context ctx, shell::Args args);
Task<shell::Reply> cmd_record_request(shell::Context ctx, shell::Args args);
Task<shell::Reply> cmd_record_respond(shell::Context ctx, shell::Args args);
Task<shell::Reply> cmd_record_stop(shell::Context ctx, shell::Args args);
Task<shell::Reply> cmd_disconnect(shell::Context ctx, shell::Args args);

}  // namespace tervalon::desktop::bridge
