#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tervalon::hash {

// SipHash-c-d with 64-bit output, fed in pieces. Fingerprints use SipHash-1-3 with both keys
// zero, so they are stable across runs; they are never a defence against anyone choosing the
// input. Keyed with random keys it makes numbers nobody can guess from the inputs.
class SipHasher {
 public:
  SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1);

  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  void write_u8(std::uint8_t v) { write(std::span<const std::uint8_t>(&v, 1)); }
  void write_u32(std::uint32_t v);  // little-endian
  void write_u64(std::uint64_t v);  // little-endian
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  int c_rounds_, d_rounds_;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::array<std::uint8_t, 8> tail_{};
  std::size_t tail_len_ = 0;
  std::uint64_t total_ = 0;
};

class SipHasher13 : public SipHasher {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) : SipHasher(1, 3, k0, k1) {}
};

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> bytes);
std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0,
                        std::uint64_t k1 = 0);

}  // namespace tervalon::hash
