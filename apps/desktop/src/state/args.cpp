/*
 * Turns the JSON arguments of a command call into typed values, driven by the list of ArgSpec
 * entries it is given. read_args() looks up each key in order, read_one() checks and converts its
 * value, and the result is stored in Args under the same key. The first failure ends the reading
 * and comes back as a text that names the command and the key. Values are then fetched with
 * Args::get(), which must be asked for exactly the type that was stored. No conversion between
 * JSON kinds takes place, so a number in a string is not a number.
 */
#include "state/args.h"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace tervalon::desktop::shell {
namespace {

// The JSON kind of a value as the detail texts name it.
std::string_view kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point number";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind(v), expected);
}

using Read = std::expected<ArgValue, std::string>;  // error: the detail text

// A non-negative integer up to `max`; floats are never integers here, whatever their value.
std::expected<std::uint64_t, std::string> read_unsigned(const Json& v, std::uint64_t max,
                                                        std::string_view expected) {
  std::uint64_t n;
  // Unsigned comes first because is_number_integer() is true for both kinds: 9223372036854775808
  // read as int64_t would not keep its value.
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if (s < 0) return std::unexpected(fmt::format("invalid value: negative integer, expected {}", expected));
    n = static_cast<std::uint64_t>(s);
  } else {
    return std::unexpected(invalid_type(v, expected));
  }
  // For U32 the limit is 4294967295, so 4294967296 is refused here rather than cut to 0 by the
  // cast in read_one().
  if (n > max) {
    return std::unexpected(fmt::format("invalid value: integer out of range, expected {}", expected));
  }
  return n;
}

Read read_one(const Call& call, const Json& v, ArgType type) {
  switch (type) {
    case ArgType::Text:
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      // Naming the alternative with in_place_type keeps the variant from choosing one by
      // conversion: a string could otherwise end up as another alternative, and Args::get() would
      // then throw.
      return ArgValue(std::in_place_type<std::string>, v.get<std::string>());
    case ArgType::OptionalText:
      // Null becomes an empty optional, the same value read_args() stores for an absent key.
      if (v.is_null()) return ArgValue(std::in_place_type<std::optional<std::string>>);
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string or null"));
      return ArgValue(std::in_place_type<std::optional<std::string>>, v.get<std::string>());
    case ArgType::Bool:
      if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
      return ArgValue(v.get<bool>());
    case ArgType::U64: {
      auto n = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!n) return std::unexpected(std::move(n.error()));
      return ArgValue(std::in_place_type<std::uint64_t>, *n);
    }
    case ArgType::U32: {
      auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!n) return std::unexpected(std::move(n.error()));
      return ArgValue(std::in_place_type<std::uint32_t>, static_cast<std::uint32_t>(*n));
    }
    case ArgType::Texts: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence of strings"));
      std::vector<std::string> out;
      out.reserve(v.size());
      // One wrong element fails the whole argument, and the message gives its zero-based index.
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) {
          return std::unexpected(
              fmt::format("invalid type: {} at index {}, expected a string", kind(v[i]), i));
        }
        out.push_back(v[i].get<std::string>());
      }
      return ArgValue(std::move(out));
    }
    case ArgType::Inputs:
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence of input records"));
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Records come as objects or in their array form; the bridge reads their fields.
        if (!v[i].is_object() && !v[i].is_array()) {
          return std::unexpected(
              fmt::format("invalid type: {} at index {}, expected an input record", kind(v[i]), i));
        }
      }
      return ArgValue(std::in_place_type<Json>, v);
    case ArgType::PartnerChange:
      if (!v.is_object()) return std::unexpected(invalid_type(v, "a partner change"));
      return ArgValue(std::in_place_type<Json>, v);
    case ArgType::Channel: {
      // A channel arrives as an object with the single key "__channel" and an integer, such as
      // {"__channel": 7}; a second key makes it something else. Resolving it is left to
      // call.channel, and an unset resolver is treated like an unknown channel.
      const bool is_ref = v.is_object() && v.size() == 1 && v.contains("__channel") &&
                          (v["__channel"].is_number_unsigned() || v["__channel"].is_number_integer());
      if (!is_ref) return std::unexpected(invalid_type(v, "a channel"));
      std::shared_ptr<Channel> ch = call.channel ? call.channel(v) : nullptr;
      if (!ch) return std::unexpected("invalid value: unknown channel, expected a channel");
      return ArgValue(std::move(ch));
    }
  }
  return std::unexpected("unknown argument type");
}

}  // namespace

// The returned reference points into values_ and must not outlive this Args. Asking for a key that
// was not read, or with another type, is a programming error and throws std::logic_error.
template <class T>
const T& Args::get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k != key) continue;
    if (const T* p = std::get_if<T>(&v)) return *p;
    throw std::logic_error(fmt::format("argument {} read as another type", key));
  }
  throw std::logic_error(fmt::format("argument {} was not read", key));
}

// The template body is visible in this file alone, so a type that other files read needs its
// instantiation here, or linking fails.
template const std::string& Args::get<std::string>(std::string_view) const;
template const std::optional<std::string>& Args::get<std::optional<std::string>>(
    std::string_view) const;
template const bool& Args::get<bool>(std::string_view) const;
template const std::uint64_t& Args::get<std::uint64_t>(std::string_view) const;
template const std::uint32_t& Args::get<std::uint32_t>(std::string_view) const;
template const std::vector<std::string>& Args::get<std::vector<std::string>>(
    std::string_view) const;
template const Json& Args::get<Json>(std::string_view) const;
template const std::shared_ptr<Channel>& Args::get<std::shared_ptr<Channel>>(
    std::string_view) const;

// A U32 key "port" given -1 for command "listen" yields: invalid args `port` for command `listen`:
// invalid value: negative integer, expected u32.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::expected<Args, std::string> read_args(const Call& call, std::span<const ArgSpec> specs) {
  Args args;
  for (const auto& spec : specs) {
    // The check sits inside the loop, so a command that declares no arguments still accepts a
    // bytes payload.
    if (call.bytes_payload) {
      return std::unexpected(invalid_args(
          call.command, spec.key,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                      call.command, spec.key)));
    }
    // Stays null for an absent key and also when args is not an object.
    const Json* value = nullptr;
    if (call.args.is_object()) {
      if (auto it = call.args.find(std::string(spec.key)); it != call.args.end()) value = &*it;
    }
    if (value == nullptr) {
      if (spec.type == ArgType::OptionalText) {
        args.add(spec.key, ArgValue(std::in_place_type<std::optional<std::string>>));
        continue;
      }
      return std::unexpected(invalid_args(
          call.command, spec.key,
          fmt::format("command {} missing required key {}", call.command, spec.key)));
    }
    auto read = read_one(call, *value, spec.type);
    if (!read) return std::unexpected(invalid_args(call.command, spec.key, read.error()));
    args.add(spec.key, std::move(*read));
  }
  return args;
}

}  // namespace tervalon::desktop::shell
