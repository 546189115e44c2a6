#pragma once

// What the page keeps from one run to the next (the touch mode, which tips were shown). The page
// has no storage of its own on disk (its address holds the window's token, so its engine keeps
// nothing there); these few values live in "page.json" beside the other settings.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "state/commands.h"

namespace tervalon::desktop::shell {

// The kept values, {"key": "value"}; a missing, unreadable or odd file keeps nothing, and keys
// or values the page does not keep are left out.
Json load_page_prefs(const std::filesystem::path& config_dir);

// Keeps `value` for `key` and answers all kept values; refused for a key or value the page does
// not keep, and when the file cannot be written.
std::expected<Json, std::string> set_page_pref(const std::filesystem::path& config_dir,
                                               std::string_view key, std::string_view value);

Reply cmd_get_page_prefs(Context& ctx, const Args& args);
Reply cmd_set_page_pref(Context& ctx, const Args& args);

}  // namespace tervalon::desktop::shell
