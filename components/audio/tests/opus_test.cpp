/*
 * Encodes generated sine tones into packets, decodes them again and judges the result by length,
 * loudness and strongest frequency, because a lossy codec does not give back the same samples. The
 * encoder and decoder both carry state from packet to packet, so each stream uses one of each and
 * feeds them in order. The gap tests decode packets 0 to 19, treat frame 20 as lost, fill it by
 * concealment or from packet 21, and then decode packet 21 as usual.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tervalon/audio/frame.h"
#include "tervalon/audio/opus.h"

namespace tervalon::audio {
namespace {

// Time comes from the absolute index `start + i`, so consecutive blocks join without a phase jump;
// restarting at zero in each frame would add clicks that disturb the measured spectrum. An
// amplitude up to 1.0 stays within 16 bits: 0.5 peaks at 16383.
std::vector<std::int16_t> sine(double hz, double amplitude, std::size_t start, std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(start + i) / SAMPLE_RATE;
    out[i] = static_cast<std::int16_t>(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * hz * t));
  }
  return out;
}

double rms(std::span<const std::int16_t> s) {
  double sum = 0;
  for (auto v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// Power of one frequency (Goertzel), normalised by length.
double power_at(std::span<const std::int16_t> s, double hz) {
  const double w = 2 * std::numbers::pi * hz / SAMPLE_RATE;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (auto v : s) {
    // Two-term resonator tuned to `hz`: only the last two states are kept, so one pass over the
    // samples is enough and no table of sines is needed.
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double p = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // Dividing by the squared length makes results from spans of different lengths comparable. An
  // empty span gives 0/0, a NaN, which loses the comparison in dominant(), so that returns 0.
  return p / (static_cast<double>(s.size()) * static_cast<double>(s.size()));
}

// The strongest of a set of probe frequencies from 100 to 2,000 Hz in 20 Hz steps.
double dominant(std::span<const std::int16_t> s) {
  double best_hz = 0, best = -1;
  for (double hz = 100; hz <= 2000; hz += 20) {
    const double p = power_at(s, hz);
    // The strict comparison keeps the lower frequency on a tie, and starting from -1 lets even
    // pure silence, with power 0, select the first probe.
    if (p > best) best = p, best_hz = hz;
  }
  return best_hz;
}

struct Stream {
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::int16_t> input;
};

// Packet f always belongs to the input samples from f * FRAME_SAMPLES on, which is how the loss
// tests find the original of a missing frame. The checks are EXPECT because gtest's ASSERT macros
// need a function returning void.
Stream encode_sine(std::int32_t bitrate, double hz, double amplitude, std::size_t frames) {
  auto enc = Encoder::create(bitrate);
  EXPECT_TRUE(enc) << enc.error().to_string();
  Stream s;
  for (std::size_t f = 0; f < frames; ++f) {
    auto frame = sine(hz, amplitude, f * FRAME_SAMPLES, FRAME_SAMPLES);
    auto packet = enc->encode(frame);
    EXPECT_TRUE(packet) << packet.error().to_string();
    EXPECT_LE(packet->size(), 1500u);
    s.packets.push_back(*packet);
    s.input.insert(s.input.end(), frame.begin(), frame.end());
  }
  return s;
}

TEST(Opus, RoundTripKeepsFrequencyAndLevel) {
  for (std::int32_t bitrate : {24'000, 48'000}) {
    for (double hz : {440.0, 1000.0}) {
      const auto s = encode_sine(bitrate, hz, 0.5, 50);
      auto dec = Decoder::create();
      ASSERT_TRUE(dec);
      std::vector<std::int16_t> out;
      for (const auto& p : s.packets) {
        auto pcm = dec->decode(p);
        ASSERT_TRUE(pcm) << pcm.error().to_string();
        EXPECT_EQ(pcm->size(), FRAME_SAMPLES);
        out.insert(out.end(), pcm->begin(), pcm->end());
      }
      // Past the codec's start-up, the tone is the same tone at the same level.
      std::span<const std::int16_t> tail(out.data() + 10 * FRAME_SAMPLES, 40 * FRAME_SAMPLES);
      std::span<const std::int16_t> original(s.input.data() + 10 * FRAME_SAMPLES, 40 * FRAME_SAMPLES);
      // Exact equality works because both tones lie on the probe grid: 440 is 100 + 17 * 20 and
      // 1000 is 100 + 45 * 20. A tone between two steps could never match.
      EXPECT_EQ(dominant(tail), hz) << bitrate;
      EXPECT_NEAR(rms(tail) / rms(original), 1.0, 0.15) << bitrate << " " << hz;
    }
  }
}

TEST(Opus, ConcealsALostFrameWithTheOngoingTone) {
  const auto s = encode_sine(24'000, 440.0, 0.5, 30);
  auto dec = Decoder::create();
  ASSERT_TRUE(dec);
  // Twenty good frames give the decoder a steady tone to continue from; concealment has only this
  // history to work with.
  for (std::size_t f = 0; f < 20; ++f) ASSERT_TRUE(dec->decode(s.packets[f]));
  // Frame 20 is lost.
  const auto hidden = dec->conceal();
  ASSERT_EQ(hidden.size(), FRAME_SAMPLES);
  const double level = rms(std::span(s.input).subspan(20 * FRAME_SAMPLES, FRAME_SAMPLES));
  // Only a loose lower bound, since concealment may fade the tone. The sine's level is near
  // 11,600, so about 3,500 is enough.
  EXPECT_GT(rms(hidden), 0.3 * level);
  EXPECT_NEAR(dominant(hidden), 440.0, 40.0);
  // The stream goes on normally after the gap.
  auto next = dec->decode(s.packets[21]);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), FRAME_SAMPLES);
  EXPECT_GT(rms(*next), 0.25 * level);
}

TEST(Opus, FreshDecoderConcealsOneFrame) {
  auto dec = Decoder::create();
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->conceal().size(), FRAME_SAMPLES);
}

TEST(Opus, InBandFecRebuildsTheLostFrame) {
  const auto s = encode_sine(24'000, 440.0, 0.5, 30);
  auto dec = Decoder::create();
  ASSERT_TRUE(dec);
  for (std::size_t f = 0; f < 20; ++f) ASSERT_TRUE(dec->decode(s.packets[f]));
  // Packet 21 is used twice: first for the redundant copy of frame 20 it carries, then for its own
  // frame. The order matters, because the decoder must move through frame 20 before frame 21.
  const auto rebuilt = dec->recover(s.packets[21]);
  ASSERT_EQ(rebuilt.size(), FRAME_SAMPLES);
  const double level = rms(std::span(s.input).subspan(20 * FRAME_SAMPLES, FRAME_SAMPLES));
  EXPECT_NEAR(rms(rebuilt) / level, 1.0, 0.3);
  EXPECT_NEAR(dominant(rebuilt), 440.0, 40.0);
  auto next = dec->decode(s.packets[21]);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), FRAME_SAMPLES);
}

TEST(Opus, BadInputIsAnOpusError) {
  auto bad_rate = Encoder::create(0);
  ASSERT_FALSE(bad_rate);
  EXPECT_EQ(bad_rate.error().kind(), AudioError::Kind::Opus);
  EXPECT_EQ(bad_rate.error().to_string(), "opus: invalid argument");

  auto enc = Encoder::create(24'000);
  ASSERT_TRUE(enc);
  auto odd = enc->encode(std::vector<std::int16_t>(123));  // not an Opus frame length
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "opus: invalid argument");

  auto dec = Decoder::create();
  ASSERT_TRUE(dec);
  // libopus takes a missing packet as a loss and conceals it, so this pins down that empty input
  // is reported as an error and that concealment needs an explicit conceal().
  auto empty = dec->decode({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "opus: corrupted stream");
  // A code-3 packet that claims 48 frames of 20 ms (960 ms) is beyond any Opus packet.
  const std::vector<std::uint8_t> too_long = {0x0B, 0x30, 0x00};
  auto garbage = dec->decode(too_long);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), AudioError::Kind::Opus);
}

TEST(Opus, DecodesPacketsLongerThanOneFrame) {
  // A 60 ms packet from another encoder decodes whole.
  auto enc = Encoder::create(32'000);
  ASSERT_TRUE(enc);
  auto packet = enc->encode(sine(300, 0.3, 0, 2880));
  ASSERT_TRUE(packet) << packet.error().to_string();
  auto dec = Decoder::create();
  ASSERT_TRUE(dec);
  auto pcm = dec->decode(*packet);
  ASSERT_TRUE(pcm);
  // The output length follows the packet, not FRAME_SAMPLES; a buffer sized for one frame would
  // fail here.
  EXPECT_EQ(pcm->size(), 2880u);
}

}  // namespace
}  // namespace tervalon::audio
