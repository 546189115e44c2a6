/*
 * Checks how an Annex B access unit is cut into NAL units and repackaged for Matroska. The units
 * found in the stream feed two outputs: frame data with length prefixes, and a configuration
 * record built from the SPS and PPS.
 */
#include <gtest/gtest.h>

#include "tervalon/record/nal.h"

namespace tervalon::record {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each unit into its own vector so that whole results can be compared.
std::vector<Bytes> split(const Bytes& in) {
  std::vector<Bytes> out;
  for (auto u : nal_units(in)) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(NalUnits, SplitsAnnexB) {
  struct Case {
    Bytes in;
    std::vector<Bytes> units;
  };
  // Extra zeros before a start code are dropped with it, as in the fifth case, where four zeros
  // precede the 1. Zeros at the very end have no start code after them and remain part of the
  // unit.
  const Case cases[] = {
      {{}, {}},
      {{0x65, 0x01}, {}},                                   // no start code
      {{0, 0, 1}, {}},                                      // empty unit
      {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE}, {{0x67, 0x42}, {0x68, 0xCE}}},
      {{0xAA, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 0, 1, 0x65}, {{0x09, 0xF0}, {0x65}}},
      {{0, 0, 1, 0, 0, 1, 0x41, 0x00}, {{0x41, 0x00}}},     // trailing zero at the end stays
      {{0, 0, 1, 0x41, 0, 0, 0, 1}, {{0x41}}},
      {{0, 0, 1, 0x41, 0, 0}, {{0x41, 0, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in), c.units);
}

TEST(NalUnits, ConvertsToLengthPrefixedWithoutParameterSets) {
  const Bytes au = {0, 0, 0, 1, 0x09, 0xF0,              // AUD
                    0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F,  // SPS
                    0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,  // PPS
                    0, 0, 0, 1, 0x65, 0x88, 0x84};       // IDR slice
  const auto units = nal_units(au);
  // The AUD, SPS and PPS are left out; only the slice remains, behind its four-byte length.
  EXPECT_EQ(to_length_prefixed(units), (Bytes{0, 0, 0, 3, 0x65, 0x88, 0x84}));
  const auto sets = find_parameter_sets(units);
  ASSERT_TRUE(sets);
  EXPECT_EQ(avc_config(*sets), (Bytes{1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0,
                                      0x1F, 1, 0, 4, 0x68, 0xCE, 0x3C, 0x80}));
}

TEST(NalUnits, UnusableParameterSetsCountAsMissing) {
  // Too short to use: the configuration record copies SPS bytes 1 to 3, so four bytes are needed.
  const Bytes short_sps = {0x67, 0x42, 0xC0};
  const Bytes good_sps = {0x67, 0x4D, 0x40, 0x28, 0x01};
  const Bytes pps = {0x68, 0xCE};
  // One byte more than a 16-bit length can express.
  Bytes huge_pps(65'536, 0x11);
  huge_pps[0] = 0x68;
  Bytes huge_sps(65'536, 0x22);
  huge_sps[0] = 0x67;

  std::vector<ByteSpan> units = {short_sps, pps};
  EXPECT_FALSE(find_parameter_sets(units));
  units = {huge_sps, pps};
  EXPECT_FALSE(find_parameter_sets(units));
  units = {good_sps, huge_pps};
  EXPECT_FALSE(find_parameter_sets(units));
  // Unusable sets are passed over and the search goes on to the later, good ones.
  units = {short_sps, huge_pps, good_sps, pps};
  const auto sets = find_parameter_sets(units);
  ASSERT_TRUE(sets);
  // Comparing addresses shows that the result views the input units instead of copying them, so
  // the units' storage must stay alive.
  EXPECT_EQ(sets->sps.data(), good_sps.data());
  EXPECT_EQ(sets->pps.data(), pps.data());
  // The largest parameter set a 16-bit length can carry still counts.
  Bytes max_pps(65'535, 0x33);
  max_pps[0] = 0x68;
  units = {good_sps, max_pps};
  ASSERT_TRUE(find_parameter_sets(units));
  // The record has 11 bytes besides the sets: six up to the SPS count, two for the SPS length, one
  // for the PPS count and two for the PPS length.
  EXPECT_EQ(avc_config(*find_parameter_sets(units)).size(), 11u + 5u + 65'535u);
}

}  // namespace
}  // namespace tervalon::record
