#include "shell/page_prefs.h"

#include <fmt/format.h>

#include "tervalon/base/log.h"
#include "tervalon/base/private_files.h"

namespace tervalon::desktop::shell {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("shell"); }

constexpr std::string_view file_name = "page.json";
// The file is written by us and holds a few short values.
constexpr std::size_t max_file_bytes = 4096;

// The keys the page keeps and their values.
bool allowed(std::string_view key, std::string_view value) {
  if (key == "tervalon.touchMode") return value == "touchpad" || value == "direct";
  if (key == "tervalon.touchTipSeen") return value == "1";
  return false;
}

}  // namespace

Json load_page_prefs(const std::filesystem::path& config_dir) {
  Json out = Json::object();
  // Read on the window's thread: a FIFO must not block it, and a file that another user could
  // have written is not taken.
  auto text = private_files::read(config_dir / file_name, /*follow_links=*/true, max_file_bytes);
  if (!text) {
    logger()->warn("page settings not used: {}", text.error().text);
    return out;
  }
  if (!*text) return out;
  Json saved = Json::parse(**text, nullptr, false);
  if (!saved.is_object()) return out;
  for (const auto& [key, value] : saved.items())
    if (value.is_string() && allowed(key, value.get_ref<const std::string&>())) out[key] = value;
  return out;
}

std::expected<Json, std::string> set_page_pref(const std::filesystem::path& config_dir,
                                               std::string_view key, std::string_view value) {
  if (!allowed(key, value)) return std::unexpected(std::string("not a setting the page keeps"));
  Json prefs = load_page_prefs(config_dir);
  prefs[std::string(key)] = value;
  if (auto s = private_files::replace_file(config_dir / file_name, prefs.dump(2) + "\n"); !s)
    return std::unexpected(fmt::format("cannot save {}: {}", file_name, s.error().text));
  return prefs;
}

Reply cmd_get_page_prefs(Context& ctx, const Args&) {
  return load_page_prefs(ctx.state->config_dir);
}

Reply cmd_set_page_pref(Context& ctx, const Args& args) {
  return set_page_pref(ctx.state->config_dir, args.text("key"), args.text("value"));
}

}  // namespace tervalon::desktop::shell
