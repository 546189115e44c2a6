/*
 * Picks a display name for this computer, taking the host name first, then the value of a
 * variable, then a fixed word. cached_computer_name() wraps computer_name_from() in a function
 * that looks the name up on its first call and repeats that answer later.
 */
#include "state/computer_name.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "tervalon/base/text.h"

namespace tervalon::desktop::shell {

std::string computer_name_from(std::optional<std::string_view> host_name,
                               std::optional<std::string_view> computer_name_var) {
  if (host_name && text::is_valid_utf8(*host_name)) {
    // "office.local.local" becomes "office", while ".local" alone leaves nothing and falls through
    // to the variable.
    std::string_view name = text::trim_white_space(*host_name);
    constexpr std::string_view kLocal = ".local";
    while (name.ends_with(kLocal)) name.remove_suffix(kLocal.size());
    if (!name.empty()) return std::string(name);
  }
  if (computer_name_var && text::is_valid_utf8(*computer_name_var)) return std::string(*computer_name_var);
  return "Tervalon";
}

std::optional<std::string> system_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is held back, so the text stays terminated even if the name
  // is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::function<std::string()> cached_computer_name(
    std::function<std::optional<std::string>()> host_name,
    std::function<std::optional<std::string>()> computer_name_var) {
  if (!computer_name_var) {
    computer_name_var = []() -> std::optional<std::string> {
      const char* v = std::getenv("COMPUTERNAME");
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
  struct Cache {
    std::once_flag once;
    std::string name;
  };
  // Copies of the returned function share this cache; call_once makes concurrent first callers
  // wait for one lookup.
  auto cache = std::make_shared<Cache>();
  return [cache, host_name = std::move(host_name), var = std::move(computer_name_var)] {
    std::call_once(cache->once, [&] {
      const auto h = host_name ? host_name() : std::nullopt;
      const auto v = var();
      cache->name = computer_name_from(h ? std::optional<std::string_view>(*h) : std::nullopt,
                                       v ? std::optional<std::string_view>(*v) : std::nullopt);
    });
    return cache->name;
  };
}

}  // namespace tervalon::desktop::shell
