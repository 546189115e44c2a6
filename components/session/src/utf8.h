#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Just enough Unicode for file names: lossy UTF-8 decoding, white space and lower case.
namespace tervalon::session::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Code points of `bytes`; every invalid or truncated sequence becomes one U+FFFD per maximal
// invalid prefix, as lossy conversions usually do.
std::vector<char32_t> decode(std::string_view bytes);
void append(std::string& out, char32_t c);
std::string encode(const std::vector<char32_t>& chars);
std::size_t encoded_size(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space characters at either end; the bytes in between are kept as they
// are, even when they are not valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// Full lower-case mapping (one code point may become two).
std::string to_lower(std::string_view text);

}  // namespace tervalon::session::utf8
