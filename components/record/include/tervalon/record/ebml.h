#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// EBML element encoding as Matroska uses it.
namespace tervalon::record::ebml {

using Bytes = std::vector<std::uint8_t>;

// The ID big-endian in its own length (1 to 4 bytes, no leading zero bytes).
void put_id(Bytes& out, std::uint32_t id);
// A data size as a variable-length integer in the shortest length whose all-ones value (which
// means "unknown size") it does not reach.
void put_size(Bytes& out, std::uint64_t size);
// Unsigned integer data: big-endian in the fewest bytes, at least `min_bytes` (1 to 8).
void put_uint_data(Bytes& out, std::uint64_t value, unsigned min_bytes = 1);

void element(Bytes& out, std::uint32_t id, std::span<const std::uint8_t> data);
void uint_element(Bytes& out, std::uint32_t id, std::uint64_t value);
void float_element(Bytes& out, std::uint32_t id, double value);
void string_element(Bytes& out, std::uint32_t id, std::string_view value);

// The 8 bytes of a big-endian IEEE double.
Bytes double_bytes(double value);

}  // namespace tervalon::record::ebml
