#pragma once

// Fixed-size unsigned integers in network (big-endian) and little-endian byte order, as the wire
// formats and file formats of the system lay them out.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tervalon::bytes {

// The first sizeof(T) bytes at `p`, most significant first.
template <std::unsigned_integral T>
constexpr T load_be(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

// `n` bytes (at most 8) at `p`, least significant first.
constexpr std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

// Writes sizeof(T) bytes at `p`, most significant first.
template <std::unsigned_integral T>
constexpr void store_be(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

// Appends sizeof(T) bytes, most significant first, to a byte vector or string.
template <std::unsigned_integral T, class Bytes>
void append_be(Bytes& out, T v) {
  using Byte = typename Bytes::value_type;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<Byte>(static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)))));
}

}  // namespace tervalon::bytes
