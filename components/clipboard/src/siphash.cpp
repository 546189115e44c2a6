/*
 * Computes SipHash-1-3 over input that arrives in pieces of any length. write() packs the bytes
 * into 8-byte little-endian words, compresses each full word and keeps up to seven left-over bytes
 * in the tail for the next call. finish() mixes in the tail and the total length, so the result
 * depends on the bytes and their order, not on how they were split.
 */
#include "tervalon/clipboard/siphash.h"

#include <bit>
#include <cstring>

namespace tervalon::clipboard {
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
};

// Reads n bytes, at most 8, with the lowest first; missing high bytes stay zero. The shifts make
// the result independent of the host's byte order.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t(p[i]) << (8 * i);
  return m;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) {
  // The word goes into v3 before the single round and into v0 after it; both are part of the
  // algorithm.
  State s{v0_, v1_, v2_, v3_ ^ m};
  s.round();
  v0_ = s.v0 ^ m;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write(std::span<const std::uint8_t> bytes) {
  total_ += bytes.size();
  std::size_t i = 0;
  if (tail_len_ > 0) {
    // Fills up a started word first. After 5 bytes, a write of 6 takes 3 to complete the word and
    // leaves the other 3 as the new tail.
    std::size_t take = std::min(bytes.size(), 8 - tail_len_);
    std::memcpy(tail_.data() + tail_len_, bytes.data(), take);
    tail_len_ += take;
    i = take;
    if (tail_len_ < 8) return;
    compress(load_le(tail_.data(), 8));
    tail_len_ = 0;
  }
  for (; i + 8 <= bytes.size(); i += 8) compress(load_le(bytes.data() + i, 8));
  tail_len_ = bytes.size() - i;
  if (tail_len_) std::memcpy(tail_.data(), bytes.data() + i, tail_len_);
}

void SipHasher13::write(std::string_view bytes) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void SipHasher13::write_u32(std::uint32_t v) {
  std::array<std::uint8_t, 4> b;
  for (int i = 0; i < 4; ++i) b[i] = std::uint8_t(v >> (8 * i));
  write(b);
}

void SipHasher13::write_u64(std::uint64_t v) {
  std::array<std::uint8_t, 8> b;
  for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(v >> (8 * i));
  write(b);
}

// Works on a copy of the state, so more can be written afterwards and finish() called again.
std::uint64_t SipHasher13::finish() const {
  // Only the low 8 bits of the length survive the shift, in the top byte; the tail has at most 7
  // bytes and cannot overlap it.
  std::uint64_t b = (total_ << 56) | load_le(tail_.data(), tail_len_);
  State s{v0_, v1_, v2_, v3_ ^ b};
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

}  // namespace tervalon::clipboard
