// Opus encode + decode cost per 20 ms frame (48 kHz mono), at the voice channel's 24 kbit/s
// and the recording's 48 kbit/s, on a speech-like signal. Prints median, p99 and mean, and the
// share of one core that real-time use takes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "tervalon/audio/frame.h"
#include "tervalon/audio/opus.h"

using namespace tervalon::audio;
using Clock = std::chrono::steady_clock;

namespace {

// Voiced sound: a wandering pitch with harmonics, syllable-like envelope and some noise.
std::vector<std::int16_t> speech_like(std::size_t frames) {
  // The fixed seed gives the same noise on every run with the same standard library, so timings of
  // two runs compare like with like.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.02);
  std::vector<std::int16_t> out(frames * FRAME_SAMPLES);
  double phase = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / SAMPLE_RATE;
    // The pitch swings between 100 and 180 Hz, 0.7 times a second.
    const double pitch = 140 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t);
    // Phase is summed sample by sample because the pitch varies; computing it as pitch times t
    // would make the frequency drift further off as t grows.
    phase += 2 * std::numbers::pi * pitch / SAMPLE_RATE;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    // Swells from 0 to 1 and back four times a second.
    const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
    v = 0.25 * envelope * v + noise(rng);
    // The clamp must come before the cast, as converting an out-of-range double to int16_t is
    // undefined.
    out[i] = static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 32767);
  }
  return out;
}

struct Stats {
  double median, p99, mean;
};

// Takes a copy because it sorts. The list must not be empty; with 3000 values the median is index
// 1500 and p99 is index 2970.
Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {us[us.size() / 2], us[us.size() * 99 / 100], sum / static_cast<double>(us.size())};
}

}  // namespace

int main() {
  constexpr std::size_t FRAMES = 3000;  // 60 s of sound
  const auto pcm = speech_like(FRAMES);
  std::printf("Opus per 20 ms frame (48 kHz mono, %zu frames, speech-like input)\n", FRAMES);
  std::printf("%-10s %-8s %10s %10s %10s %10s\n", "bitrate", "step", "median us", "p99 us",
              "mean us", "bytes");
  for (std::int32_t bitrate : {24'000, 48'000}) {
    // A fresh encoder and decoder per bitrate keep the adaptive state of one pass out of the next.
    auto enc = Encoder::create(bitrate);
    auto dec = Decoder::create();
    if (!enc || !dec) {
      std::fprintf(stderr, "codec set-up failed\n");
      return 1;
    }
    std::vector<double> enc_us, dec_us, both_us;
    std::size_t bytes = 0;
    for (std::size_t f = 0; f < FRAMES; ++f) {
      std::span<const std::int16_t> frame(pcm.data() + f * FRAME_SAMPLES, FRAME_SAMPLES);
      const auto t0 = Clock::now();
      auto packet = enc->encode(frame);
      const auto t1 = Clock::now();
      if (!packet) return 1;
      auto decoded = dec->decode(*packet);
      const auto t2 = Clock::now();
      if (!decoded) return 1;
      bytes += packet->size();
      enc_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      dec_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      both_us.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
    }
    // Shown on all three rows of a bitrate. At 24 kbit/s a 20 ms frame comes to about 60 bytes:
    // 24000 * 0.02 / 8.
    const double avg_bytes = static_cast<double>(bytes) / FRAMES;
    for (auto [name, v] : {std::pair{"encode", &enc_us}, {"decode", &dec_us}, {"both", &both_us}}) {
      const auto s = stats(*v);
      std::printf("%-10d %-8s %10.1f %10.1f %10.1f %10.1f\n", bitrate, name, s.median, s.p99,
                  s.mean, avg_bytes);
    }
    const auto s = stats(both_us);
    // A frame lasts 20,000 us, so a mean of 200 us for both steps prints as 1.00 %.
    std::printf("%-10d real-time share of one core: %.2f %%\n", bitrate, s.mean / 20'000.0 * 100);
  }
  return 0;
}
