/*
 * Feeds blocks through a linear-interpolating resampler whose read position and last sample
 * survive from one process() call to the next, so cutting the input into blocks must not change
 * the output. The tests cover exact values, long-run sample counts, refused rates and extreme
 * ratios.
 */
#include <gtest/gtest.h>

#include "tervalon/audio/resampler.h"

namespace tervalon::audio {
namespace {

using Blocks = std::vector<std::vector<float>>;

// Exact results: every value below is representable, so the interpolation must hit it bit
// for bit, including the lag of one input sample and the join between blocks.
TEST(Resampler, ExactResultsTable) {
  struct Case {
    std::uint32_t from, to;
    Blocks in;
    Blocks out;
  };
  // The read position starts on a zero before the first sample and moves by from/to. For 3 -> 2
  // the step is 1.5, so it reads 0, 1.5 and 3 in the first block, then 4.5 and 6. Equal rates pass
  // straight through without that leading zero.
  const Case cases[] = {
      {48'000, 48'000, {{0.1f, -0.2f, 0.3f}, {0.4f}}, {{0.1f, -0.2f, 0.3f}, {0.4f}}},
      {1, 2, {{1, 2, 3, 4}, {5}}, {{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f}, {4, 4.5f}}},
      {2, 1, {{1, 2, 3, 4}, {5, 6}}, {{0, 2}, {4}}},
      {3, 2, {{1, 2, 3, 4}, {5, 6, 7}}, {{0, 1.5f, 3}, {4.5f, 6}}},
      {4, 1, {{8, 8}, {8, 8}, {8, 8}}, {{0}, {}, {8}}},
      {1, 4, {{4}, {}, {8}}, {{0, 1, 2, 3}, {}, {4, 5, 6, 7}}},
  };
  for (const auto& c : cases) {
    auto r = Resampler::create(c.from, c.to);
    ASSERT_TRUE(r);
    for (std::size_t b = 0; b < c.in.size(); ++b) {
      std::vector<float> out = {-9.0f};  // appends, never replaces
      r->process(c.in[b], out);
      std::vector<float> expected = {-9.0f};
      expected.insert(expected.end(), c.out[b].begin(), c.out[b].end());
      EXPECT_EQ(out, expected) << c.from << " -> " << c.to << " block " << b;
    }
  }
}

TEST(Resampler, CdRateBlocksOf441GiveAboutFourHundredEighty) {
  auto r = Resampler::create(44'100, 48'000);
  ASSERT_TRUE(r);
  std::vector<float> in(441, 0.25f);
  std::size_t total = 0;
  for (int block = 0; block < 100; ++block) {
    std::vector<float> out;
    r->process(in, out);
    EXPECT_GE(out.size(), 479u);
    EXPECT_LE(out.size(), 481u);
    total += out.size();
  }
  // Each block is worth 441 * 48000 / 44100 = 480 samples. A block may be off by one, but the
  // total may not, so rounding must not add up over blocks.
  EXPECT_NEAR(static_cast<double>(total), 48'000.0, 1.0);
}

TEST(Resampler, ZeroRatesAreRefused) {
  for (auto [from, to] : {std::pair<std::uint32_t, std::uint32_t>{0, 48'000}, {48'000, 0}, {0, 0}}) {
    auto r = Resampler::create(from, to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AudioError::Kind::Device);
  }
}

TEST(Resampler, ExtremeRatioStaysBounded) {
  auto down = Resampler::create(4'000'000'000u, 1);
  ASSERT_TRUE(down);
  std::vector<float> in(1000, 1.0f), out;
  for (int i = 0; i < 10; ++i) down->process(in, out);
  // The first output falls on position 0 and the next is due 4,000,000,000 inputs later, so all
  // 10,000 samples yield just one.
  EXPECT_EQ(out.size(), 1u);
  auto up = Resampler::create(8'000, 192'000);
  ASSERT_TRUE(up);
  out.clear();
  up->process(std::vector<float>(160, 0.5f), out);
  EXPECT_NEAR(static_cast<double>(out.size()), 3840.0, 1.0);
}

}  // namespace
}  // namespace tervalon::audio
