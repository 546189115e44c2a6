/*
 * Builds EBML elements by appending bytes to a vector the caller owns. An element is made from the
 * inside out: its data must be complete before element() writes ID, size and data, because the
 * length of the size field depends on the value it holds. Callers nest elements by filling one
 * vector and passing it as the data of the next.
 */
#include "tervalon/record/ebml.h"

#include <bit>
#include <cstring>

namespace tervalon::record::ebml {

void put_id(Bytes& out, std::uint32_t id) {
  unsigned len = 1;
  while (len < 4 && (id >> (8 * len)) != 0) ++len;
  for (unsigned i = len; i-- > 0;) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
}

void put_size(Bytes& out, std::uint64_t size) {
  // Size 126 still fits one byte, 0xFE. 127 would give the reserved 0xFF, so it takes two bytes,
  // 0x40 0x7F.
  unsigned len = 1;
  // 2^(7L) − 1 is the all-ones value that means "unknown"; sizes stay below it.
  while (len < 8 && size > (std::uint64_t{1} << (7 * len)) - 2) ++len;
  // The marker bit sits just above the 7 * len value bits; its position tells a reader the length.
  const std::uint64_t coded = size | (std::uint64_t{1} << (7 * len));
  for (unsigned i = len; i-- > 0;) out.push_back(static_cast<std::uint8_t>(coded >> (8 * i)));
}

void put_uint_data(Bytes& out, std::uint64_t value, unsigned min_bytes) {
  unsigned len = min_bytes < 1 ? 1 : min_bytes;
  while (len < 8 && (value >> (8 * len)) != 0) ++len;
  for (unsigned i = len; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void element(Bytes& out, std::uint32_t id, std::span<const std::uint8_t> data) {
  put_id(out, id);
  put_size(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

void uint_element(Bytes& out, std::uint32_t id, std::uint64_t value) {
  Bytes data;
  put_uint_data(data, value);
  element(out, id, data);
}

Bytes double_bytes(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  Bytes out;
  for (unsigned i = 8; i-- > 0;) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}

void float_element(Bytes& out, std::uint32_t id, double value) {
  element(out, id, double_bytes(value));
}

void string_element(Bytes& out, std::uint32_t id, std::string_view value) {
  element(out, id,
          std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

}  // namespace tervalon::record::ebml
