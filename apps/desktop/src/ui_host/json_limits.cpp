/*
 * Scans the text byte by byte, with a fixed array as the stack of open containers, and returns at
 * the first limit passed. Keys are counted by the colons outside strings, so a repeated key counts
 * each time.
 */
#include "ui_host/json_limits.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace tervalon::desktop {

std::optional<std::string> json_limit_exceeded(std::string_view text, const JsonLimits& limits) {
  // Key counts of the open containers (npos: an array); deeper than the limit is refused before
  // it needs a slot.
  constexpr std::size_t array = static_cast<std::size_t>(-1);
  constexpr std::size_t slots = 256;
  // Capped by the array's size as well, so a max_depth of 1000 acts as 256 and `open` is not
  // indexed past its end.
  const std::size_t max_depth = std::min(limits.max_depth, slots);
  std::array<std::size_t, slots> open{};
  std::size_t depth = 0, total = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        if (depth == max_depth) return fmt::format("nested deeper than {} levels", max_depth);
        open[depth++] = c == '{' ? 0 : array;
        break;
      case '}':
      case ']':
        // A closer without an opener is ignored, since depth is unsigned and would wrap below
        // zero.
        if (depth > 0) --depth;
        break;
      case ':':
        if (depth == 0 || open[depth - 1] == array) break;
        if (++open[depth - 1] > limits.max_object_keys)
          return fmt::format("an object with more than {} keys", limits.max_object_keys);
        if (++total > limits.max_total_keys)
          return fmt::format("more than {} keys", limits.max_total_keys);
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace tervalon::desktop
