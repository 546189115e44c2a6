/*
 * Parses PHC-style password hash strings of the form $id$v=..$params$salt$hash, in two layers.
 * parse checks the general shape and leaves parameter values and salt as text; parse_argon2 builds
 * on it, accepts just the three Argon2 variants, and turns costs into numbers and the salt into
 * bytes. Either one answers nullopt at the first deviation, so a caller never sees a half-filled
 * result.
 */
#include "tervalon/config/phc.h"

#include <charconv>

#include "tervalon/base/encoding.h"

namespace tervalon::config::phc {
namespace {

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '+' || c == '.' || c == '-';
}

bool is_name(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!is_id_char(c)) return false;
  return true;
}

bool is_value(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_value_char(c)) return false;
  return true;
}

// Decimal without sign or leading zeros, fitting 32 bits.
std::optional<std::uint32_t> decimal(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit and still reports success, so "12x" is caught by
  // comparing end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces: "a,,b" gives three and an empty string gives one. The result is therefore
// never empty, and parse relies on that when it reads the first field. The pieces are views into
// s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

std::string b64_encode(std::span<const std::uint8_t> data) {
  return encoding::base64_encode(data, encoding::Base64::StandardNoPad);
}

std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
  return encoding::base64_decode(text, encoding::Base64::StandardNoPad);
}

std::optional<PhcString> parse(std::string_view text) {
  if (text.empty() || text[0] != '$') return std::nullopt;
  auto fields = split(text.substr(1), '$');
  PhcString out;
  std::size_t i = 0;
  if (!is_name(fields[i])) return std::nullopt;
  out.id = fields[i++];

  if (i < fields.size() && fields[i].starts_with("v=")) {
    out.version = decimal(fields[i].substr(2));
    if (!out.version) return std::nullopt;
    ++i;
  }
  // A parameter list is told from a salt by its "=" (a salt's alphabet has none).
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    for (auto item : split(fields[i], ',')) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      auto name = item.substr(0, eq), value = item.substr(eq + 1);
      if (!is_name(name) || !is_value(value)) return std::nullopt;
      for (const auto& [seen, _] : out.params)
        if (seen == name) return std::nullopt;
      out.params.emplace_back(name, value);
    }
    ++i;
  }
  // Salt and hash are positional, so a hash cannot appear without a salt before it. A trailing "$"
  // yields an empty field and fails here or at the hash.
  if (i < fields.size()) {
    if (!is_value(fields[i])) return std::nullopt;
    out.salt = std::string(fields[i++]);
    if (i < fields.size()) {
      out.hash = b64_decode(fields[i]);
      if (!out.hash || out.hash->empty()) return std::nullopt;
      ++i;
    }
  }
  if (i != fields.size()) return std::nullopt;

  // head is the text up to, but not including, the "$" before the hash: "$x$a=1$c2FsdA$aGFzaA"
  // gives "$x$a=1$c2FsdA". The hash is the last field and holds no "$", so the last "$" is the
  // right place to cut.
  if (out.hash) {
    out.head = std::string(text.substr(0, text.rfind('$')));
  } else {
    out.head = std::string(text);
  }
  return out;
}

std::optional<Argon2Phc> parse_argon2(std::string_view text) {
  auto p = parse(text);
  if (!p) return std::nullopt;
  Argon2Phc out;
  if (p->id == "argon2id") {
    out.type = Argon2Type::ID;
  } else if (p->id == "argon2i") {
    out.type = Argon2Type::I;
  } else if (p->id == "argon2d") {
    out.type = Argon2Type::D;
  } else {
    return std::nullopt;
  }
  // Text without a version field is treated as version 19.
  out.version = p->version.value_or(19);
  if (out.version != 16 && out.version != 19) return std::nullopt;

  // m, t and p are required and come first, in that order; keyid and data may follow.
  static constexpr std::string_view kOrder[] = {"m", "t", "p", "keyid", "data"};
  std::size_t next = 0;
  for (const auto& [name, value] : p->params) {
    // next moves forward only, which enforces order and refuses repeats. With m, t, p and then
    // data, next is 3 when data arrives, steps over the optional keyid to 4 and matches; a keyid
    // after that finds next at 5 and is refused.
    while (next < std::size(kOrder) && kOrder[next] != name) {
      if (next < 3) return std::nullopt;  // a required parameter skipped
      ++next;
    }
    if (next == std::size(kOrder)) return std::nullopt;  // unknown or out of order
    if (next < 3) {
      auto v = decimal(value);
      if (!v) return std::nullopt;
      (next == 0 ? out.m_cost : next == 1 ? out.t_cost : out.parallelism) = *v;
    } else {
      auto bytes = b64_decode(value);
      if (!bytes) return std::nullopt;
      (next == 3 ? out.keyid : out.data) = std::move(*bytes);
    }
    ++next;
  }
  // Catches a list that ends early, such as "m=8,t=1", which leaves next at 2.
  if (next < 3) return std::nullopt;

  if (!p->salt) return std::nullopt;
  auto salt = b64_decode(*p->salt);
  if (!salt || salt->empty()) return std::nullopt;
  out.salt = std::move(*salt);
  // The hash stays optional, so a string with just parameters and salt is accepted.
  out.hash = std::move(p->hash);
  out.head = std::move(p->head);
  return out;
}

}  // namespace tervalon::config::phc
