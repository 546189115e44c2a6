/*
 * Computes SipHash, a keyed 64-bit hash, with the round counts chosen by the caller. The hasher
 * takes input in pieces: write compresses full 8-byte words and keeps the rest in tail_, and
 * finish mixes in that rest and the length. How the input is split between calls does not affect
 * the result.
 */
#include "tervalon/base/siphash.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tervalon/base/bytes.h"

namespace tervalon::hash {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
};

}  // namespace

SipHasher::SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1)
    : c_rounds_(c_rounds),
      d_rounds_(d_rounds),
      v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher::compress(std::uint64_t m) {
  State s{v0_, v1_, v2_, v3_ ^ m};
  s.rounds(c_rounds_);
  v0_ = s.v0 ^ m;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher::write(std::span<const std::uint8_t> bytes) {
  total_ += bytes.size();
  std::size_t i = 0;
  if (tail_len_ > 0) {
    // With 5 bytes waiting and 10 coming in, 3 complete the word and the other 7 become the new
    // tail.
    std::size_t take = std::min(bytes.size(), 8 - tail_len_);
    std::memcpy(tail_.data() + tail_len_, bytes.data(), take);
    tail_len_ += take;
    i = take;
    // The input is used up here; going on would reset tail_len_ to 0 and lose the waiting bytes.
    if (tail_len_ < 8) return;
    compress(bytes::load_le(tail_.data(), 8));
    tail_len_ = 0;
  }
  for (; i + 8 <= bytes.size(); i += 8) compress(bytes::load_le(bytes.data() + i, 8));
  tail_len_ = bytes.size() - i;
  if (tail_len_) std::memcpy(tail_.data(), bytes.data() + i, tail_len_);
}

void SipHasher::write(std::string_view bytes) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Feeds the low byte first whatever the host's byte order: 0x01020304 goes in as 04 03 02 01.
void SipHasher::write_u32(std::uint32_t v) {
  std::array<std::uint8_t, 4> b;
  for (int i = 0; i < 4; ++i) b[i] = std::uint8_t(v >> (8 * i));
  write(b);
}

void SipHasher::write_u64(std::uint64_t v) {
  std::array<std::uint8_t, 8> b;
  for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(v >> (8 * i));
  write(b);
}

// Works on a copy of the state, so more can be written afterwards. The top byte holds the total
// length modulo 256 (300 bytes give 44), and the tail of at most 7 bytes fits below it.
std::uint64_t SipHasher::finish() const {
  std::uint64_t b = (total_ << 56) | bytes::load_le(tail_.data(), tail_len_);
  State s{v0_, v1_, v2_, v3_ ^ b};
  s.rounds(c_rounds_);
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.rounds(d_rounds_);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> bytes) {
  SipHasher h(c_rounds, d_rounds, k0, k1);
  h.write(bytes);
  return h.finish();
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
  return siphash(1, 3, k0, k1, bytes);
}

}  // namespace tervalon::hash
