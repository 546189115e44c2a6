#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tervalon/base/error.h"

// The server's state folder and its files. Files holding keys are owner-only (0600), never
// followed through symbolic links, and replaced atomically.
namespace tervalon::server::files {

// Creates the folder and its missing parents (0700) when missing; refuses a path that is not a
// folder, and a folder that another user owns or may write to.
Status ensure_dir(const std::filesystem::path& dir);

// Reads a whole file; nothing (no error) when it does not exist. Refuses a symbolic link,
// anything but a regular file, and a file that another user owns or may write to.
Result<std::optional<std::string>> read_optional(const std::filesystem::path& path);

// Writes `content` to a temporary file in the same folder with `mode`, syncs it, renames it over
// `path` and syncs the folder.
Status write_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode);

// The default state folder: $XDG_STATE_HOME/tervalon-server, ~/.local/state/tervalon-server, or
// ./tervalon-server-state when neither is known.
std::filesystem::path default_state_dir();

}  // namespace tervalon::server::files
