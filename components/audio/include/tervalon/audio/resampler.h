#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tervalon/audio/error.h"

namespace tervalon::audio {

// Linear-interpolation rate converter that keeps its place between blocks. The output lags the
// input by one input sample; the previous block's last sample joins one block to the next.
class Resampler {
 public:
  // Both rates must be positive: a zero rate has no meaningful step and is refused.
  static AudioResult<Resampler> create(std::uint32_t from, std::uint32_t to);

  // Appends the resampled block to `out`.
  void process(std::span<const float> input, std::vector<float>& out);

  std::uint32_t from() const { return from_; }
  std::uint32_t to() const { return to_; }

 private:
  Resampler(std::uint32_t from, std::uint32_t to) : from_(from), to_(to) {}
  double pos_ = 0.0;
  std::uint32_t from_;
  std::uint32_t to_;
  float last_ = 0.0f;
};

}  // namespace tervalon::audio
