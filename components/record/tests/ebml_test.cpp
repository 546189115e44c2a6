/*
 * Checks the exact bytes that the EBML writing helpers append to a buffer for IDs, variable-length
 * sizes, unsigned integers, floats, strings and raw payloads. Expected bytes are spelled out, so a
 * changed encoding shows as a byte difference.
 */
#include <gtest/gtest.h>

#include "tervalon/record/ebml.h"

namespace tervalon::record::ebml {
namespace {

TEST(Ebml, SizesUseTheShortestLengthBelowTheUnknownValue) {
  struct Case {
    std::uint64_t size;
    Bytes coded;
  };
  // A size of n bytes has 7n value bits, and all ones means "unknown". So 127 cannot be 0xFF and
  // moves to two bytes, 0x40 0x7F.
  const Case cases[] = {
      {0, {0x80}},
      {126, {0xFE}},
      {127, {0x40, 0x7F}},
      {16'382, {0x7F, 0xFE}},
      {16'383, {0x20, 0x3F, 0xFF}},
      {(1ull << 56) - 2, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
  };
  for (const auto& c : cases) {
    Bytes out;
    put_size(out, c.size);
    EXPECT_EQ(out, c.coded) << c.size;
  }
}

TEST(Ebml, IdsAndUnsignedValues) {
  Bytes out;
  put_id(out, 0xA3);
  put_id(out, 0x4286);
  put_id(out, 0x2AD7B1);
  put_id(out, 0x1A45DFA3);
  EXPECT_EQ(out, (Bytes{0xA3, 0x42, 0x86, 0x2A, 0xD7, 0xB1, 0x1A, 0x45, 0xDF, 0xA3}));

  struct Case {
    std::uint64_t value;
    Bytes element;
  };
  // ID, size, then the shortest big-endian value; zero still takes one byte.
  const Case cases[] = {
      {0, {0xD7, 0x81, 0x00}},
      {255, {0xD7, 0x81, 0xFF}},
      {256, {0xD7, 0x82, 0x01, 0x00}},
      {1'000'000, {0xD7, 0x83, 0x0F, 0x42, 0x40}},
      {0xFFFFFFFF, {0xD7, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x100000000, {0xD7, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    Bytes e;
    uint_element(e, 0xD7, c.value);
    EXPECT_EQ(e, c.element) << c.value;
  }
}

TEST(Ebml, FloatsAndStrings) {
  Bytes f;
  float_element(f, 0xB5, 48'000.0);
  EXPECT_EQ(f, (Bytes{0xB5, 0x88, 0x40, 0xE7, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00}));
  Bytes s;
  string_element(s, 0x86, "A_OPUS");
  EXPECT_EQ(s, (Bytes{0x86, 0x86, 'A', '_', 'O', 'P', 'U', 'S'}));
  Bytes big;
  element(big, 0xA3, Bytes(127, 7));
  // A payload of 127 bytes is the first to need a two-byte size.
  EXPECT_EQ(big.size(), 1u + 2u + 127u);
}

}  // namespace
}  // namespace tervalon::record::ebml
