/*
 * Converts and combines PCM samples: float to 16-bit, interleaved channels to mono, and two 16-bit
 * signals into one, plus the fixed Opus identification header for a mono stream. The functions
 * keep no state; downmix() appends to its output, while mix() returns a new vector.
 */
#include "tervalon/audio/samples.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tervalon::audio {

std::int16_t to_i16(float x) {
  // A NaN would survive the clamps and make the conversion undefined.
  if (std::isnan(x)) return 0;
  const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

void downmix(std::span<const float> interleaved, unsigned channels, std::vector<float>& out) {
  if (channels == 0) return;
  if (channels == 1) {
    out.insert(out.end(), interleaved.begin(), interleaved.end());
    return;
  }
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::size_t i = 0; i < interleaved.size(); i += channels) {
    // A short last group is still divided by the full channel count: a lone 0.6 in stereo gives
    // 0.3.
    const std::size_t end = std::min(interleaved.size(), i + channels);
    float sum = 0.0f;
    for (std::size_t j = i; j < end; ++j) sum += interleaved[j];
    out.push_back(sum * scale);
  }
}

std::vector<std::int16_t> mix(std::span<const std::int16_t> a, std::span<const std::int16_t> b) {
  std::vector<std::int16_t> out(std::max(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The shorter input counts as silence past its end. The sum is an int, so 30000 + 10000
    // reaches the clamp as 40000 and becomes 32767.
    const int s = (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
    out[i] = static_cast<std::int16_t>(std::clamp(s, -32768, 32767));
  }
  return out;
}

std::array<std::uint8_t, 19> opus_head() {
  return {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd',
          1,                 // version
          1,                 // channels
          0x38, 0x01,        // pre-skip 312, little-endian
          0x80, 0xBB, 0, 0,  // 48,000 Hz
          0, 0,              // output gain
          0};                // mapping family
}

}  // namespace tervalon::audio
