#include "tervalon/capture/test_pattern.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <thread>

namespace tervalon::capture {

namespace {
// BGRA bytes of the seven bars: white, yellow, cyan, green, magenta, red, blue.
constexpr std::array<std::array<std::uint8_t, 4>, 7> kBars = {{
    {255, 255, 255, 255},
    {0, 255, 255, 255},
    {255, 255, 0, 255},
    {0, 255, 0, 255},
    {255, 0, 255, 255},
    {0, 0, 255, 255},
    {255, 0, 0, 255},
}};
constexpr std::array<std::uint8_t, 4> kSquare = {40, 72, 229, 255};
}  // namespace

TestPattern::TestPattern(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                         bool reader_paces)
    : width_(width & ~1u),
      height_(height & ~1u),
      interval_(std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max<std::uint32_t>(fps, 1)),
      reader_paces_(reader_paces),
      created_(Clock::now()) {}

CaptureResult<std::optional<Frame>> TestPattern::next_frame(std::chrono::milliseconds timeout) {
  if (last_ && !reader_paces_) {
    const auto due = *last_ + interval_;
    const auto now = Clock::now();
    if (due > now) {
      if (due - now > timeout) {
        std::this_thread::sleep_for(timeout);
        return std::optional<Frame>();
      }
      std::this_thread::sleep_until(due);
    }
  }
  last_ = Clock::now();
  const float t = std::chrono::duration<float>(*last_ - created_).count();
  Frame f;
  f.data = std::move(spare_);
  spare_.clear();
  render_into(f, width_, height_, t);
  f.captured_at = *last_;
  return std::optional<Frame>(std::move(f));
}

void TestPattern::recycle(Frame frame) {
  if (frame.data.capacity() >= std::size_t{width_} * height_ * 4) spare_ = std::move(frame.data);
}

Frame TestPattern::render(std::uint32_t width, std::uint32_t height, float t) {
  Frame f;
  render_into(f, width, height, t);
  return f;
}

void TestPattern::render_into(Frame& f, std::uint32_t width, std::uint32_t height, float t) {
  f.width = width;
  f.height = height;
  f.stride = static_cast<std::size_t>(width) * 4;
  // Every byte is written below: a reused buffer needs no clearing.
  f.data.resize(f.stride * height);
  if (width == 0 || height == 0) return;

  // One row of bars, then copied down: every row is the same before the square is drawn.
  const std::uint64_t s = static_cast<std::uint64_t>(std::max(0.0f, std::floor(60.0f * t)));
  std::uint8_t* row0 = f.data.data();
  for (std::uint64_t x = 0; x < width; ++x) {
    const std::size_t bar = static_cast<std::size_t>((7 * (x + s) / width) % 7);
    std::memcpy(row0 + x * 4, kBars[bar].data(), 4);
  }
  for (std::uint32_t y = 1; y < height; ++y) {
    std::memcpy(row0 + static_cast<std::size_t>(y) * f.stride, row0, f.stride);
  }

  // A picture narrower than the square's side leaves no room to move: it sits at the left edge
  // and is clipped to the picture.
  const std::uint32_t side = height / 6;
  const std::uint32_t room_x = width > side ? width - side : 0;
  const std::uint32_t room_y = height - side;
  const auto left = static_cast<std::uint32_t>((0.5f + 0.5f * std::sin(0.7f * t)) *
                                               static_cast<float>(room_x));
  const auto top = static_cast<std::uint32_t>((0.5f + 0.5f * std::cos(1.1f * t)) *
                                              static_cast<float>(room_y));
  const std::uint32_t right = std::min<std::uint64_t>(std::uint64_t{left} + side, width);
  const std::uint32_t bottom = std::min<std::uint64_t>(std::uint64_t{top} + side, height);
  for (std::uint32_t y = top; y < bottom; ++y) {
    std::uint8_t* p = f.data.data() + static_cast<std::size_t>(y) * f.stride;
    for (std::uint32_t x = left; x < right; ++x) std::memcpy(p + std::size_t{x} * 4, kSquare.data(), 4);
  }
}

}  // namespace tervalon::capture
