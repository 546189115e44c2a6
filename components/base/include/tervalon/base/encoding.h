#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervalon::encoding {

enum class Base64 {
  Standard,          // "+/" with "=" padding
  StandardNoPad,     // "+/" without padding (PHC strings)
  UrlSafeNoPad,      // "-_" without padding (server key)
};

std::string base64_encode(std::span<const std::uint8_t> data, Base64 variant);
// Strict: refuses characters outside the alphabet, wrong padding, whitespace and non-zero
// trailing bits; nothing on failure.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64 variant);

std::string hex_encode(std::span<const std::uint8_t> data);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tervalon::encoding
