/*
 * Hands out named spdlog loggers that share one stdout sink and one level. Whichever of `init` and
 * `get` runs first does the setup under the mutex, and later calls reuse it.
 */
#include "tervalon/base/log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tervalon::log {
namespace {

std::mutex g_mutex;
std::shared_ptr<spdlog::sinks::sink> g_sink;
spdlog::level::level_enum g_level = spdlog::level::info;

// The caller must hold `g_mutex`. A set `g_sink` marks the setup as done, so TERVALON_LOG is read
// once and later changes to it have no effect.
void init_locked() {
  if (g_sink) return;
  g_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  g_sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %-5l %n: %v");
  g_level = level_from_env_value(std::getenv("TERVALON_LOG"));
  spdlog::set_level(g_level);
}

}  // namespace

// White space is dropped everywhere, not just at the ends, and case is ignored: " War N" reads as
// warn.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string t;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c)))
      t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"critical", spdlog::level::critical}, {"off", spdlog::level::off},
  };
  for (const auto& [name, level] : kLevels) {
    if (t == name) return level;
  }
  return std::nullopt;
}

spdlog::level::level_enum level_from_env_value(const char* value) {
  // A null pointer must not reach the string_view conversion in `parse_level`.
  if (value == nullptr) return spdlog::level::info;
  return parse_level(value).value_or(spdlog::level::info);
}

// Bytes outside printable ASCII become '?', so the text cannot break a log line; a two-byte UTF-8
// character gives two. With `max` 3, "abcdef" becomes "abc...(6 bytes)".
std::string cut(std::string_view text, std::size_t max) {
  std::string out;
  for (char c : text.substr(0, max)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u >= 0x7f ? '?' : c);
  }
  if (text.size() > max) out += fmt::format("...({} bytes)", text.size());
  return out;
}

void init() {
  std::lock_guard lock(g_mutex);
  init_locked();
}

std::shared_ptr<spdlog::logger> get(std::string_view source) {
  std::lock_guard lock(g_mutex);
  init_locked();
  std::string name(source);
  // spdlog throws when a name is registered twice; holding the mutex from lookup to registration
  // keeps two callers of `get` from both creating it.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, g_sink);
  logger->set_level(g_level);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace tervalon::log
