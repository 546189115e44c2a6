#pragma once

// UTF-8 and Unicode white space, as names, codes and typed text are checked and trimmed
// everywhere in the system.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervalon::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at text[pos] and advances pos past it; nothing (pos unchanged) for a
// malformed, truncated, overlong or surrogate sequence or one above U+10FFFF.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);
// next_code_point that always moves on: a byte that starts no valid sequence gives U+FFFD and is
// passed over alone.
char32_t next_code_point_or_replacement(std::string_view text, std::size_t& pos);

// Well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space characters at either end; the bytes in between are kept as they
// are, even when they are not valid UTF-8.
std::string_view trim_white_space(std::string_view text);
// `text` without ASCII white space (" \t\n\v\f\r") at either end: for what programs, files and
// the network give, where only those count.
std::string_view trim_ascii_space(std::string_view text);

// The first `n` characters of UTF-8 text, a character being a lead byte and its continuations
// (the bytes are not checked).
std::string_view first_chars(std::string_view text, std::size_t n);

// Code points of `bytes`; every invalid or truncated sequence becomes one U+FFFD per maximal
// invalid prefix, as lossy conversions usually do.
std::vector<char32_t> decode_lossy(std::string_view bytes);
void append(std::string& out, char32_t c);
std::string encode(const std::vector<char32_t>& chars);
std::size_t encoded_size(char32_t c);

// `bytes` as valid UTF-8, each invalid sequence replaced as decode_lossy does.
std::string lossy_utf8(std::string_view bytes);
// `bytes` as valid UTF-8, each byte that starts no valid sequence replaced by U+FFFD.
std::string lossy_utf8_per_byte(std::string_view bytes);

// Full lower-case mapping (one code point may become two).
std::string to_lower(std::string_view text);

}  // namespace tervalon::text
