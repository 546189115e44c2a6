/*
 * Checks that base64 decoding accepts only the exact form of the chosen variant, that encoding and
 * decoding are inverse, and that the random helpers compare and limit values correctly.
 */
#include "tervalon/base/encoding.h"
#include "tervalon/base/random.h"

#include <gtest/gtest.h>

namespace tervalon {
namespace {

using encoding::Base64;

// "-_8" and "+/8" stand for the same bits in two alphabets, and the two spare bits of the 8 are
// zero, so under UrlSafeNoPad the alphabet alone decides.
TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  struct Case {
    const char* text;
    Base64 variant;
    bool ok;
  } cases[] = {
      {"AAEC", Base64::Standard, true},
      {"AAE=", Base64::Standard, true},
      {"AAE", Base64::Standard, false},         // padding missing
      {"AAF=", Base64::Standard, false},        // non-zero trailing bits
      {"AA E=", Base64::Standard, false},       // whitespace
      {"AAE", Base64::StandardNoPad, true},
      {"AAE=", Base64::StandardNoPad, false},
      {"-_8", Base64::UrlSafeNoPad, true},
      {"+/8", Base64::UrlSafeNoPad, false},
      {"-_8", Base64::Standard, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::base64_decode(c.text, c.variant).has_value(), c.ok) << c.text;
  }
}

TEST(Base64, RoundTripsEveryLength) {
  // Covers each remainder modulo 3, and so each padding length, including empty input.
  for (std::size_t n = 0; n < 40; ++n) {
    auto data = random::bytes(n);
    for (auto v : {Base64::Standard, Base64::StandardNoPad, Base64::UrlSafeNoPad}) {
      auto text = encoding::base64_encode(data, v);
      auto back = encoding::base64_decode(text, v);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, data);
    }
  }
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 without padding.
  EXPECT_EQ(encoding::base64_encode(std::vector<std::uint8_t>(32, 0xff), Base64::UrlSafeNoPad).size(), 43u);
}

TEST(Random, ConstantTimeEquality) {
  std::vector<std::uint8_t> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
  EXPECT_TRUE(random::equal_ct(a, b));
  EXPECT_FALSE(random::equal_ct(a, c));
  EXPECT_FALSE(random::equal_ct(a, d));
  EXPECT_LT(random::uniform(10), 10u);
}

}  // namespace
}  // namespace tervalon
