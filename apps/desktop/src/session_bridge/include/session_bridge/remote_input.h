#pragma once

// Remote input from the viewer: batches of input records read strictly and queued, in order, as
// the session's input payloads.

#include <expected>
#include <string>
#include <vector>

#include "state/commands.h"
#include "tervalon/protocol/peer.h"
#include "ui_host/app.h"

namespace tervalon::desktop::bridge {

// One input record (object or array form) as its payload, or the reading error.
std::expected<protocol::Payload, std::string> read_input(const Json& record);
// The whole batch, or the first record's error; nothing of a faulty batch is kept.
std::expected<std::vector<protocol::Payload>, std::string> read_inputs(const Json& records);

// The command "send_input".
Task<shell::Reply> cmd_send_input(shell::Context ctx, shell::Args args);

}  // namespace tervalon::desktop::bridge
