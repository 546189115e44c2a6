/*
 * Changes sample rates by linear interpolation, appending to out; pos_ and last_ carry the read
 * position and final sample across blocks, so a stream can be cut anywhere.
 */
#include "tervalon/audio/resampler.h"

#include <cmath>

#include <fmt/format.h>

namespace tervalon::audio {

AudioResult<Resampler> Resampler::create(std::uint32_t from, std::uint32_t to) {
  if (from == 0 || to == 0) {
    return std::unexpected(AudioError::device(fmt::format("invalid sample rate {} to {}", from, to)));
  }
  return Resampler(from, to);
}

void Resampler::process(std::span<const float> input, std::vector<float>& out) {
  if (from_ == to_) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  const double step = static_cast<double>(from_) / static_cast<double>(to_);
  const double len = static_cast<double>(input.size());
  while (pos_ < len) {
    // pos_ never goes below 0: it only grows, and loses the length only once it reached it.
    const auto i = static_cast<std::size_t>(std::floor(pos_));
    // Output lags one input sample, so no look-ahead is needed. From 16000 to 48000 with last_ 0,
    // an input of 3 gives 0, 1, 2, and 3 opens the next block.
    const float prev = i == 0 ? last_ : input[i - 1];
    const float cur = input[i];
    out.push_back(prev + (cur - prev) * static_cast<float>(pos_ - static_cast<double>(i)));
    pos_ += step;
  }
  pos_ -= len;
  if (!input.empty()) last_ = input.back();
}

}  // namespace tervalon::audio
