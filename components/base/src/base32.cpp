/*
 * Turns bytes into upper-case base32 and back, carrying bits between characters in a small shift
 * buffer. The strict decoder checks padding, length and alphabet, then hands the bare characters
 * to the loose one and re-encodes the result to prove the text canonical.
 */
#include "tervalon/base/base32.h"

namespace tervalon::encoding {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> data, Base32Padding padding) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    // At most 4 bits are left over from the previous byte, so 12 are pending at most; older bits
    // shifted out of `buffer` were already written.
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // Left-over bits are filled with zeros on the right: the byte 0xFF gives '7' (31), then 111
  // becomes 11100 (28), '4'.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  if (padding == Base32Padding::Pad)
    while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

// Takes either case but no '='. Left-over bits are dropped unchecked, so a lone "A" gives an empty
// result, not a failure.
std::optional<std::vector<std::uint8_t>> base32_decode_loose(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  // Canonical padding, when present, fills the last group of eight.
  if (auto pad = text.find('='); pad != std::string_view::npos) {
    if (text.size() % 8 != 0) return std::nullopt;
    for (std::size_t i = pad; i < text.size(); ++i)
      if (text[i] != '=') return std::nullopt;
    text = text.substr(0, pad);
    if (text.size() % 8 == 0) return std::nullopt;  // a whole group of padding
  }
  // Lengths that leave 1, 3 or 6 characters in the last group encode no whole byte.
  const auto tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;
  for (char c : text)
    if (value_of(c) < 0) return std::nullopt;
  // "75" decodes to 0xFF like "74", but re-encodes to "74" and is refused.
  auto out = base32_decode_loose(text);
  if (out && base32_encode(*out) != text) return std::nullopt;  // non-zero trailing bits
  return out;
}

}  // namespace tervalon::encoding
