#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tervalon/base/error.h"

namespace tervalon::desktop::shell {

// Starting the program when the user signs in, through an XDG autostart entry that runs it with
// exactly "--autostart".
class LaunchAtLogin {
 public:
  // `entry`: the .desktop file; `program`: the absolute path of the program to start.
  LaunchAtLogin(std::filesystem::path entry, std::filesystem::path program)
      : entry_(std::move(entry)), program_(std::move(program)) {}

  // $XDG_CONFIG_HOME/autostart/<bundle id>.desktop (~/.config when unset or relative) for the
  // running program; nothing when neither variable gives an absolute folder.
  static std::optional<LaunchAtLogin> for_this_program(
      const std::function<std::optional<std::string>(std::string_view)>& env);

  // Whether the entry is there; an error when that cannot be told.
  Result<bool> enabled() const;
  // Writes the entry (atomically, 0644) or removes it. The error reads "{system message} (os
  // error {n})".
  Status set(bool on) const;

  const std::filesystem::path& entry() const { return entry_; }
  // The entry's text.
  Result<std::string> entry_text() const;

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
};

}  // namespace tervalon::desktop::shell
