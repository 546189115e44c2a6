/*
 * Checks text for valid UTF-8 and trims Unicode white space without allocating. Both public
 * functions step through the text with decode_at(), which gives a code point and its length in
 * bytes. An invalid sequence makes is_valid_utf8() fail at once, whereas trim_unicode_space()
 * treats it as content to keep.
 */
#include "shell/text.h"

#include <cstdint>
#include <optional>

namespace tervalon::desktop::shell {
namespace {

// The code point at `pos` and its length in bytes, or nothing for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(pos);
  std::size_t len;
  char32_t cp;
  if (b0 < 0x80) return std::pair{char32_t(b0), std::size_t{1}};
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (pos + len > text.size()) return std::nullopt;
  // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro sign.
  for (std::size_t i = 1; i < len; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin, indexed by length, refuses overlong forms: C0 80 gives 0 in two bytes, below 0x80.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    if (!d) return false;
    pos += d->second;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: walk forward over spaces.
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    if (!d || !is_space(d->first)) break;
    begin += d->second;
  }
  // Trailing: find the end of the last code point that is not a space.
  std::size_t end = begin;
  // Scans forward, since decoding needs a lead byte. In " a b " begin is 1 and end moves to 2,
  // then 4, giving "a b".
  for (std::size_t pos = begin; pos < text.size();) {
    auto d = decode_at(text, pos);
    if (!d) {
      ++pos;
      end = pos;
      continue;
    }
    pos += d->second;
    if (!is_space(d->first)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tervalon::desktop::shell
