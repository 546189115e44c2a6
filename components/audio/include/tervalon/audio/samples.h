#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tervalon::audio {

// f32 in −1…1 to i16: clamped, scaled by 32,767, truncated towards zero. NaN becomes 0.
std::int16_t to_i16(float x);

// Device sample formats to f32 (i16 / 32,767; (u16 − 32,768) / 32,768).
inline float from_i16(std::int16_t s) { return static_cast<float>(s) / 32767.0f; }
inline float from_u16(std::uint16_t s) {
  return (static_cast<float>(s) - 32768.0f) * (1.0f / 32768.0f);
}

// Interleaved samples to mono: each group of `channels` samples (the last may be shorter)
// becomes its sum divided by `channels`. Appends to `out`. `channels` must be at least 1.
void downmix(std::span<const float> interleaved, unsigned channels, std::vector<float>& out);

// Sample-wise saturating sum, as long as the longer input (a missing sample counts as 0).
std::vector<std::int16_t> mix(std::span<const std::int16_t> a, std::span<const std::int16_t> b);

// The 19-byte Opus identification header (RFC 7845) for one channel at 48 kHz, pre-skip 312.
std::array<std::uint8_t, 19> opus_head();

}  // namespace tervalon::audio
