/*
 * Turns JSON input records into protocol payloads and sends them on an open tab's session. A batch
 * passes from the command through read_inputs to read_input, which finds the record's variant by
 * its tag, checks each field with read_field and hands the values to build. The variant table
 * drives both record forms, so object and array records share their type checks and their
 * payloads. Errors travel back as text, and the first one ends the batch. The table is constant,
 * so readers share no changing state.
 */
#include "session_bridge/remote_input.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "session_bridge/tab_commands.h"

namespace tervalon::desktop::bridge {
namespace {

using Read = std::expected<protocol::Payload, std::string>;
std::unexpected<std::string> bad(std::string s) { return std::unexpected(std::move(s)); }

// How a JSON value is named in a reading error.
std::string found(const Json& v) {
  // Parsed JSON keeps non-negative integers as unsigned and negative ones as signed, so each kind
  // is read at its own type and large values print unchanged.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      // fmt prints a whole double without a fraction, so 3.0 comes out as "3" and would read like
      // an integer; the suffix makes it "3.0". 2.5 and 1e+20 already show what they are, and inf
      // or nan must not get a suffix.
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown";
  }
}
std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

enum class F { F32, U32, Bool, Str };

// The order of `fields` is a contract: array records give their values in it, and build picks
// values by the same positions. Reordering a row changes the accepted array form and needs the
// indexes in build changed with it.
struct Variant {
  std::string_view tag;
  std::string_view type_name;  // as in the length error
  std::vector<std::pair<std::string_view, F>> fields;
};

const std::array<Variant, 5>& variants() {
  // Built once on first use and never changed, which lets find_variant hand out pointers into it
  // that stay valid.
  static const std::array<Variant, 5> v = {{
      {"move", "Move", {{"x", F::F32}, {"y", F::F32}}},
      {"button", "Button", {{"x", F::F32}, {"y", F::F32}, {"button", F::U32}, {"down", F::Bool}}},
      {"wheel", "Wheel", {{"x", F::F32}, {"y", F::F32}, {"dx", F::F32}, {"dy", F::F32}}},
      {"key", "Key", {{"code", F::Str}, {"down", F::Bool}}},
      {"text", "Text", {{"text", F::Str}}},
  }};
  return v;
}

// A checked field value.
using Value = std::variant<float, std::uint32_t, bool, std::string>;

// Checks one value against its field type without coercing between kinds, except that a coordinate
// may be written as an integer: 1 is read as 1.0f. The alternative held by the result always
// matches `type`, which build relies on.
std::expected<Value, std::string> read_field(const Json& v, F type) {
  switch (type) {
    case F::F32:
      if (!v.is_number()) return bad(invalid_type(v, "f32"));
      return Value(static_cast<float>(v.get<double>()));
    case F::U32:
      // Must come before the is_number_integer test, which is true for unsigned values too.
      // 4294967295 passes, 4294967296 is refused as too large, -1 falls to the next test, and 1.0
      // is refused as a floating point value.
      if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<std::uint32_t>::max())
          return bad(fmt::format("invalid value: integer `{}`, expected u32", n));
        return Value(static_cast<std::uint32_t>(n));
      }
      if (v.is_number_integer()) {
        return bad(fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>()));
      }
      return bad(invalid_type(v, "u32"));
    case F::Bool:
      if (!v.is_boolean()) return bad(invalid_type(v, "a boolean"));
      return Value(v.get<bool>());
    case F::Str:
      if (!v.is_string()) return bad(invalid_type(v, "a string"));
      return Value(v.get<std::string>());
  }
  return bad("unreachable");
}

// Expects one value per field, in table order and of the table's types; std::get throws on a
// mismatch. A button record with x 0.5, y 0.25, button 1 and down true becomes a Down event at
// those coordinates with button 1 and both wheel deltas zero.
protocol::Payload build(const Variant& var, const std::vector<Value>& f) {
  auto f32 = [&](std::size_t i) { return std::get<float>(f[i]); };
  if (var.tag == "move") {
    return protocol::MouseEvent{static_cast<std::int32_t>(protocol::MouseEventKind::Move), f32(0),
                                f32(1), 0, 0, 0};
  }
  if (var.tag == "button") {
    const bool down = std::get<bool>(f[3]);
    const auto kind = down ? protocol::MouseEventKind::Down : protocol::MouseEventKind::Up;
    return protocol::MouseEvent{static_cast<std::int32_t>(kind), f32(0), f32(1),
                                std::get<std::uint32_t>(f[2]), 0, 0};
  }
  if (var.tag == "wheel") {
    return protocol::MouseEvent{static_cast<std::int32_t>(protocol::MouseEventKind::Wheel), f32(0),
                                f32(1), 0, f32(2), f32(3)};
  }
  if (var.tag == "key") {
    // Modifier keys travel as keys of their own, never as flags.
    return protocol::KeyEvent{std::get<std::string>(f[0]), std::get<bool>(f[1]), 0};
  }
  // Reached for "text", the one tag left. A variant added to the table needs its own branch above,
  // or it would end up here.
  return protocol::TextInput{std::get<std::string>(f[0])};
}

// The tag must match exactly, case included. The message lists the known tags by hand, so it has
// to follow the table.
std::expected<const Variant*, std::string> find_variant(const Json& tag) {
  if (!tag.is_string()) return bad(invalid_type(tag, "variant identifier"));
  const auto& t = tag.get_ref<const std::string&>();
  for (const auto& v : variants())
    if (v.tag == t) return &v;
  return bad(fmt::format(
      "unknown variant `{}`, expected one of `move`, `button`, `wheel`, `key`, `text`", t));
}

}  // namespace

Read read_input(const Json& record) {
  std::vector<Value> values;
  if (record.is_object()) {
    auto t = record.find("t");
    if (t == record.end()) return bad("missing field `t`");
    auto var = find_variant(*t);
    if (!var) return bad(var.error());
    const Variant& v = **var;
    // One slot per field, so values may arrive in any key order and an empty slot marks a missing
    // key.
    std::vector<std::optional<Value>> got(v.fields.size());
    // Type errors in the record's own key order, then the first missing key.
    for (auto it = record.begin(); it != record.end(); ++it) {
      for (std::size_t i = 0; i < v.fields.size(); ++i) {
        // Keys that name no field of the variant, "t" among them, are passed over without an
        // error.
        if (v.fields[i].first != it.key()) continue;
        auto val = read_field(it.value(), v.fields[i].second);
        if (!val) return bad(val.error());
        got[i] = std::move(*val);
      }
    }
    // Walks the table rather than the record, which puts the values into the order build expects.
    for (std::size_t i = 0; i < v.fields.size(); ++i) {
      if (!got[i]) return bad(fmt::format("missing field `{}`", v.fields[i].first));
      values.push_back(std::move(*got[i]));
    }
    return build(v, values);
  }
  if (record.is_array()) {
    if (record.empty()) return bad("invalid length 0, expected internally tagged enum InputDto");
    auto var = find_variant(record[0]);
    if (!var) return bad(var.error());
    const Variant& v = **var;
    // Counts the values after the tag, and the length errors use this number: ["move", 1] reports
    // length 1 where 2 elements are expected.
    const std::size_t n = record.size() - 1;
    // Types are checked before the length, so ["move", "a"] reports the string and not the missing
    // value. Both bounds are needed, as the array may be shorter or longer than the field list.
    for (std::size_t i = 0; i < v.fields.size() && i < n; ++i) {
      auto val = read_field(record[i + 1], v.fields[i].second);
      if (!val) return bad(val.error());
      values.push_back(std::move(*val));
    }
    if (n != v.fields.size()) {
      return bad(fmt::format("invalid length {}, expected struct variant InputDto::{} with {} {}", n,
                             v.type_name, v.fields.size(),
                             v.fields.size() == 1 ? "element" : "elements"));
    }
    return build(v, values);
  }
  return bad(invalid_type(record, "internally tagged enum InputDto"));
}

// An empty array is a valid batch and gives an empty list; anything but an array is refused.
std::expected<std::vector<protocol::Payload>, std::string> read_inputs(const Json& records) {
  if (!records.is_array()) return bad(invalid_type(records, "a sequence"));
  std::vector<protocol::Payload> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    auto p = read_input(r);
    if (!p) return bad(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Task<shell::Reply> cmd_send_input(shell::Context ctx, shell::Args args) {
  // Every record is read before the first is sent: a faulty batch sends nothing.
  auto payloads = read_inputs(args.json("events"));
  if (!payloads) co_return std::unexpected(shell::invalid_args("send_input", "events", payloads.error()));
  // Looked up once for the whole batch; the shared pointer keeps the session alive through the
  // loop even if the tab is taken out of the table meanwhile. An empty batch still needs an open
  // tab.
  auto s = tab_session(*ctx.state, args.u64("tab"));
  if (!s) co_return std::unexpected(s.error());
  for (auto& p : *payloads) (*s)->send(std::move(p));
  co_return Json(nullptr);
}

}  // namespace tervalon::desktop::bridge
