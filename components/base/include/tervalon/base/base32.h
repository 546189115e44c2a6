#pragma once

// Base32 of RFC 4648: alphabet "A".."Z", "2".."7", five bits a character, most significant
// bit first.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervalon::encoding {

enum class Base32Padding { None, Pad };

std::string base32_encode(std::span<const std::uint8_t> data,
                          Base32Padding padding = Base32Padding::None);

// Strict: upper-case alphabet only, a length that encodes whole bytes, zero trailing bits,
// and "=" only as the canonical padding (which may also be left out). Nothing on failure.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

// Lenient bit packing for text already cleaned by its caller: every character must be in the
// alphabet (either case); bits that do not fill a last byte are dropped.
std::optional<std::vector<std::uint8_t>> base32_decode_loose(std::string_view text);

}  // namespace tervalon::encoding
