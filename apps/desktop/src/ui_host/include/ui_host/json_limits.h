#pragma once

// Bounds on what the page may send as JSON, checked on the raw text before anything is built:
// deep nesting would overflow the stack of every recursive walk over the value (copies, dumps,
// the channel and redaction walks), and objects with very many keys parse in quadratic time
// (the ordered object looks keys up one by one).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tervalon::desktop {

struct JsonLimits {
  std::size_t max_depth = 64;          // arrays and objects inside one another
  std::size_t max_object_keys = 1024;  // in any one object
  std::size_t max_total_keys = 65536;  // in the whole text
};

// Why `text` goes past `limits`, or nothing when it stays within them. Reads the text once and
// allocates nothing; a text that is not JSON may pass here and is left to the parser.
std::optional<std::string> json_limit_exceeded(std::string_view text,
                                               const JsonLimits& limits = {});

}  // namespace tervalon::desktop
