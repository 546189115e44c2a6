#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tervalon::record {

// Longest peer name (in bytes) that goes into a file name, so that every name with its date,
// number and part stays well below the 255-byte limit of file names.
inline constexpr std::size_t PEER_NAME_MAX = 128;

// A peer's device name as it may appear in a file name: letters, digits (any script), '-' and
// ' ' stay, anything else becomes '_'; trimmed and capped at PEER_NAME_MAX bytes.
std::string file_name_part(std::string_view peer_name);

// The first free "Tervalon {peer} {yyyy-mm-dd hh-mm-ss}.mkv" in `folder` (UTC), numbered
// " (2)", " (3)", ... when taken. Nothing is created.
std::filesystem::path recording_path(const std::filesystem::path& folder,
                                     std::string_view peer_name,
                                     std::chrono::system_clock::time_point time);

// `path` with " (n)" before its extension, in place of a number it carries already.
std::filesystem::path numbered_path(const std::filesystem::path& path, unsigned n);

// "{stem} (part {part}).mkv" beside `first`.
std::filesystem::path continuation_path(const std::filesystem::path& first, unsigned part);

// The user's Videos folder: XDG_VIDEOS_DIR of `config_home`/user-dirs.dirs, else home/Videos.
std::filesystem::path user_videos_dir(const std::filesystem::path& home,
                                      const std::filesystem::path& config_home);

// "Tervalon" inside the user's Videos folder, from the environment. Not created here.
std::filesystem::path default_recordings_dir();

}  // namespace tervalon::record
