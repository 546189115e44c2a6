/*
 * Pins down the sample arithmetic on edge values: float to 16-bit and back, mixing, downmixing and
 * the fixed Opus header. The functions are called directly with small literal inputs, so each
 * expected value can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tervalon/audio/samples.h"

namespace tervalon::audio {
namespace {

TEST(ToI16, ClampsScalesAndTruncates) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // Input is limited to -1..1, multiplied by 32767 and cut toward zero: 0.99999 gives 32766.67 and
  // so 32766, and -0.5 gives -16383. NaN needs its own result, because converting it to an integer
  // is undefined in C++.
  const Case cases[] = {
      {1.5f, 32767},   {-1.0f, -32767}, {0.99999f, 32766}, {0.0f, 0},
      {-0.5f, -16383}, {1.0f, 32767},   {-7.0f, -32767},   {0.5f, 16383},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(to_i16(c.in), c.out) << c.in;
}

TEST(Mix, SaturatesAndPadsTheShorterInput) {
  // 32767 + 1 stays at the maximum instead of wrapping to a negative value, and the 5 has no
  // partner, so it is mixed with silence.
  EXPECT_EQ(mix(std::vector<std::int16_t>{32767}, std::vector<std::int16_t>{1, 5}),
            (std::vector<std::int16_t>{32767, 5}));
  EXPECT_EQ(mix(std::vector<std::int16_t>{-32768}, std::vector<std::int16_t>{-1}),
            (std::vector<std::int16_t>{-32768}));
  EXPECT_EQ(mix(std::vector<std::int16_t>{100, -200, 300}, std::vector<std::int16_t>{}),
            (std::vector<std::int16_t>{100, -200, 300}));
  EXPECT_TRUE(mix({}, {}).empty());
}

TEST(OpusHead, IsTheExactIdentificationHeader) {
  const std::array<std::uint8_t, 19> expected = {0x4F, 0x70, 0x75, 0x73, 0x48, 0x65, 0x61,
                                                 0x64, 0x01, 0x01, 0x38, 0x01, 0x80, 0xBB,
                                                 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(opus_head(), expected);
}

TEST(Downmix, AveragesEachGroupIncludingAShortLastOne) {
  std::vector<float> out;
  // The last group holds a single 1.0 yet gives 0.5: the sum is divided by the channel count, so
  // the absent sample counts as silence.
  downmix(std::vector<float>{1.0f, 0.0f, 0.5f, 0.5f, 1.0f}, 2, out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, 0.5f}));
  out.clear();
  downmix(std::vector<float>{0.25f, -0.25f}, 1, out);
  EXPECT_EQ(out, (std::vector<float>{0.25f, -0.25f}));
  out.clear();
  downmix(std::vector<float>{1.0f, 1.0f}, 0, out);  // no channels: nothing, not a division by 0
  EXPECT_TRUE(out.empty());
}

TEST(SampleConversion, DeviceFormatsToFloat) {
  // The two formats scale differently: signed values are divided by 32767, so both ends reach
  // exactly 1, while unsigned ones are centred on 32768 and divided by it, so the top stays just
  // below 1.
  EXPECT_FLOAT_EQ(from_i16(32767), 1.0f);
  EXPECT_FLOAT_EQ(from_i16(-32767), -1.0f);
  EXPECT_FLOAT_EQ(from_u16(32768), 0.0f);
  EXPECT_FLOAT_EQ(from_u16(0), -1.0f);
  EXPECT_FLOAT_EQ(from_u16(65535), 32767.0f / 32768.0f);
}

}  // namespace
}  // namespace tervalon::audio
