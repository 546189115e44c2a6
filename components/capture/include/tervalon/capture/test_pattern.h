#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "tervalon/capture/capture.h"

namespace tervalon::capture {

// A synthetic screen that needs no platform: scrolling colour bars with a moving square, paced
// to the wanted frame rate unless the reader paces itself.
class TestPattern final : public Capturer {
 public:
  TestPattern(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
              bool reader_paces = false);

  CaptureResult<std::optional<Frame>> next_frame(std::chrono::milliseconds timeout) override;
  void recycle(Frame frame) override;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::chrono::nanoseconds interval() const { return interval_; }

  // The picture at t seconds after creation.
  static Frame render(std::uint32_t width, std::uint32_t height, float t);
  // The same into `frame`, reusing its buffer.
  static void render_into(Frame& frame, std::uint32_t width, std::uint32_t height, float t);

 private:
  using Clock = std::chrono::steady_clock;
  std::uint32_t width_;
  std::uint32_t height_;
  std::chrono::nanoseconds interval_;
  bool reader_paces_;
  Clock::time_point created_;
  std::optional<Clock::time_point> last_;
  std::vector<std::uint8_t> spare_;  // a recycled buffer for the next picture
};

}  // namespace tervalon::capture
