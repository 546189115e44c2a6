#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tervalon::random {

// All randomness comes from the system's secure source (libsodium).
void fill(std::span<std::uint8_t> out);
std::vector<std::uint8_t> bytes(std::size_t n);
template <std::size_t N>
std::array<std::uint8_t, N> array() {
  std::array<std::uint8_t, N> a;
  fill(a);
  return a;
}
std::uint64_t u64();
// Uniform in [0, upper) without modulo bias; upper must be above 0.
std::uint32_t uniform(std::uint32_t upper);

// Constant-time equality of two byte strings of the same length (false when lengths differ).
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace tervalon::random
