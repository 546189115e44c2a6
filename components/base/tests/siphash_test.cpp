#include "tervalon/base/siphash.h"

#include <gtest/gtest.h>

#include <vector>

namespace tervalon::hash {
namespace {

TEST(SipHash, MatchesTheReferenceVectors) {
  // The reference implementation's SipHash-2-4 vectors (key 00..0f, messages of 0, 1, 7, 8 and
  // 15 bytes 00 01 02 ...); SipHash-1-3 is the same code with other round counts.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  const auto msg = [](std::size_t n) {
    std::vector<std::uint8_t> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
    return m;
  };
  EXPECT_EQ(siphash(2, 4, k0, k1, msg(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(2, 4, k0, k1, msg(1)), 0x74f839c593dc67fdULL);
  EXPECT_EQ(siphash(2, 4, k0, k1, msg(7)), 0xab0200f58b01d137ULL);
  EXPECT_EQ(siphash(2, 4, k0, k1, msg(8)), 0x93f5f5799a932462ULL);
  EXPECT_EQ(siphash(2, 4, k0, k1, msg(15)), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash13(msg(15), k0, k1), siphash(1, 3, k0, k1, msg(15)));
  EXPECT_NE(siphash13(msg(15), k0, k1), siphash(2, 4, k0, k1, msg(15)));
}

}  // namespace
}  // namespace tervalon::hash
