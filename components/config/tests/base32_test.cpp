/*
 * Tests the base32 encoder and its two decoders: known vectors with and without padding, text the
 * strict decoder must refuse, what the loose decoder tolerates, and round trips over random data.
 */
#include "tervalon/base/base32.h"

#include <gtest/gtest.h>

#include "tervalon/base/encoding.h"
#include "tervalon/base/random.h"

namespace tervalon::encoding {
namespace {

TEST(Base32, Rfc4648Vectors) {
  struct Case {
    const char* data;
    const char* padded;
  } cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& c : cases) {
    const std::string padded = c.padded;
    // Where there is no "=", find returns npos and substr keeps the whole string.
    const std::string bare = padded.substr(0, padded.find('='));
    EXPECT_EQ(base32_encode(as_bytes(c.data), Base32Padding::Pad), padded);
    EXPECT_EQ(base32_encode(as_bytes(c.data)), bare);
    for (const auto& text : {padded, bare}) {
      auto back = base32_decode(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(std::string(back->begin(), back->end()), c.data);
    }
  }
}

TEST(Base32, StrictDecodingRefusesNonCanonicalText) {
  // Covers lower case, wrong padding counts, lengths that no whole number of bytes produces,
  // characters outside the alphabet and nonzero leftover bits. "MZ" carries ten bits, 01100110 and
  // 01; the spare 01 makes it non-canonical, whereas "MY" ends in 00.
  for (const char* bad : {"my", "MY=====", "MY=======", "M", "MZX", "MZXW6Y", "MZ======",
                          "MZ", "MY==A===", "========", "MZXW6YQ=A", "MZXW 6YQ", "MZXW6YQ1"}) {
    EXPECT_FALSE(base32_decode(bad)) << bad;
  }
}

TEST(Base32, LooseDecodingDropsLeftoverBits) {
  auto v = base32_decode_loose("mzxw6YTBoi");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::string(v->begin(), v->end()), "foobar");
  v = base32_decode_loose("MZ");  // stray bits kept out
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 1u);
  // One character holds five bits, less than a byte, so the result is empty rather than a failure.
  EXPECT_EQ((*base32_decode_loose("A")).size(), 0u);
  // Loose decoding still refuses "=" and spaces, so callers have to strip them first.
  EXPECT_FALSE(base32_decode_loose("MZ="));
  EXPECT_FALSE(base32_decode_loose("M Z"));
}

TEST(Base32, RoundTripsEveryLength) {
  for (std::size_t n = 0; n < 42; ++n) {
    auto data = random::bytes(n);
    for (auto pad : {Base32Padding::None, Base32Padding::Pad}) {
      auto text = base32_encode(data, pad);
      // Five bytes fill exactly eight characters, so unpadded text is a multiple of eight only
      // when n is a multiple of five.
      EXPECT_EQ(text.size() % 8 == 0, pad == Base32Padding::Pad || n % 5 == 0);
      auto back = base32_decode(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, data);
    }
  }
}

}  // namespace
}  // namespace tervalon::encoding
