#pragma once

// The strict reader of a command's arguments: each key is looked up in the call's JSON object
// and must hold exactly the declared type; the first argument that fails rejects the call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ui_host/app.h"

namespace tervalon::desktop::shell {

enum class ArgType {
  Text,           // a string
  OptionalText,   // a string; missing or null is none
  Bool,           // true or false
  U64,            // a non-negative integer (1.0 is not one)
  U32,            // the same, at most 4294967295
  Texts,          // an array of strings
  Inputs,         // an array of input records (objects), kept as JSON
  PartnerChange,  // an object, kept as JSON
  Channel,        // {"__channel": n}, resolved through the call
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

using ArgValue = std::variant<std::string, std::optional<std::string>, bool, std::uint64_t,
                              std::uint32_t, std::vector<std::string>, Json,
                              std::shared_ptr<Channel>>;

// The values read, by key. Asking for a key or type the command's table entry does not declare
// is a programming error and throws std::logic_error.
class Args {
 public:
  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  const std::optional<std::string>& optional_text(std::string_view key) const {
    return get<std::optional<std::string>>(key);
  }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  std::uint64_t u64(std::string_view key) const { return get<std::uint64_t>(key); }
  std::uint32_t u32(std::string_view key) const { return get<std::uint32_t>(key); }
  const std::vector<std::string>& texts(std::string_view key) const {
    return get<std::vector<std::string>>(key);
  }
  const Json& json(std::string_view key) const { return get<Json>(key); }
  const std::shared_ptr<Channel>& channel(std::string_view key) const {
    return get<std::shared_ptr<Channel>>(key);
  }

  void add(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }

 private:
  template <class T>
  const T& get(std::string_view key) const;
  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail);

// Reads `specs` in order from the call. The error is the whole rejection text; its detail names
// the JSON kinds involved but never the offending value.
std::expected<Args, std::string> read_args(const Call& call, std::span<const ArgSpec> specs);

}  // namespace tervalon::desktop::shell
