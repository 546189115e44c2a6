#pragma once

// The table of every command the page may call, from the shell's services and the session
// bridge alike.

#include <string_view>
#include <vector>

#include "state/commands.h"

namespace tervalon::desktop::shell {

// The answer of commands whose feature is not in this build yet.
inline constexpr std::string_view kNotAvailable = "This is not available yet";

const std::vector<CommandSpec>& command_table();
// Exact, case-sensitive match; null for a name that is none of the commands.
const CommandSpec* find_command(std::string_view name);

}  // namespace tervalon::desktop::shell
