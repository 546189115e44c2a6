/*
 * Converts bytes to base64 through libsodium and to lower-case hex by table. Base64 decoding is
 * strict: text passes only if encoding the result in the same variant gives it back exactly.
 */
#include "tervalon/base/encoding.h"

#include <sodium.h>

namespace tervalon::encoding {
namespace {

int sodium_variant(Base64 v) {
  switch (v) {
    case Base64::Standard: return sodium_base64_VARIANT_ORIGINAL;
    case Base64::StandardNoPad: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::UrlSafeNoPad: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data, Base64 variant) {
  const int v = sodium_variant(variant);
  // The length macro counts the terminator: one byte in the padded variant needs 4 + 1.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64 variant) {
  // The extra 3 bytes cover a partial last group: 6 unpadded characters hold 4 bytes, and 6 / 4 *
  // 3 + 3 gives 6.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_variant(variant)) != 0) {
    return std::nullopt;
  }
  // Given an `end` pointer, libsodium can stop early at a foreign character and still report
  // success.
  if (end != text.data() + text.size()) return std::nullopt;  // trailing characters
  out.resize(len);
  // libsodium accepts non-zero leftover bits; canonical input re-encodes to itself.
  if (base64_encode(out, variant) != text) return std::nullopt;
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace tervalon::encoding
