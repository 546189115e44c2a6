#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tervalon::log {

// Parses a level filter ("trace", "debug", "info", "warn", "error", "critical", "off", any case);
// nothing for an unknown text.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text);

// The level for a TERVALON_LOG value: "info" when it is unset (null) or not a valid filter.
spdlog::level::level_enum level_from_env_value(const char* value);

// Sets up one line per event on standard output (time, level, source, message) with the level
// from TERVALON_LOG, or "info" when it is unset or not a valid filter. Safe to call again.
void init();

// What someone else sent (a request, a page's arguments), made fit for one log line: at most
// `max` bytes of it, every byte outside printable ASCII shown as "?", and "...({n} bytes)" after
// a cut, so that a sender cannot write long lines or forge new ones.
std::string cut(std::string_view text, std::size_t max = 80);

// The logger of one source (a module name such as "transport"); shares the one sink.
std::shared_ptr<spdlog::logger> get(std::string_view source);

}  // namespace tervalon::log
