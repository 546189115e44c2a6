#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tervalon::audio {

// The one audio format above the device layer: 20 ms of mono sound at 48 kHz.
inline constexpr std::uint32_t SAMPLE_RATE = 48'000;
inline constexpr std::size_t FRAME_SAMPLES = 960;

using Frame = std::vector<std::int16_t>;

}  // namespace tervalon::audio
