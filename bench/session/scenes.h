#pragma once

// The scenes of bench_session --scenes: a screen the bench changes as a user's programs would
// (one colour, or a new page of small text), and a controller that decodes what arrives and looks
// at the box in the middle of the picture to tell which change it shows.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tervalon/capture/capture.h"
#include "tervalon/codec/h264_decoder.h"
#include "tervalon/transport/stream_types.h"
#include "text_page.h"

namespace tervalon::bench {

using SceneClock = std::chrono::steady_clock;

// Colours far apart, one per change, cycling.
inline constexpr std::uint32_t kChangeColours[] = {
    0xc02020, 0x20a040, 0x2040d0, 0xd0b020, 0x20c0c0, 0xc020c0, 0x805010, 0x108080,
    0xf07050, 0x50f070, 0x7050f0, 0xa0a020, 0x20a0f0, 0xf020a0, 0x60c010, 0x1060c0};
inline constexpr int kColourCount = sizeof kChangeColours / sizeof kChangeColours[0];

enum class Scene { Flat, Text };

// A screen that gives a frame only when it changed, paced to the capture rate, as the X11 and
// Wayland sources do.
class ScriptedScreen final : public capture::Capturer {
 public:
  ScriptedScreen(std::uint32_t w, std::uint32_t h, std::chrono::nanoseconds interval)
      : w_(w), h_(h), interval_(interval), picture_(std::size_t{w} * h * 4) {}

  std::uint32_t width() const { return w_; }
  std::uint32_t height() const { return h_; }

  // Change `index` of a scene, its box (or the whole screen) in colour `colour`; the time it
  // was shown.
  SceneClock::time_point show(Scene scene, std::uint32_t index, std::uint32_t colour);

  // As CaptureOptions::reader_paces: hand over a change whenever asked. Set by the reader's thread.
  void set_reader_paces(bool paces) { reader_paces_ = paces; }

  // The picture now on the screen, converted to I420.
  std::vector<std::uint8_t> current_i420();

  capture::CaptureResult<std::optional<capture::Frame>> next_frame(
      std::chrono::milliseconds timeout) override;
  void recycle(capture::Frame frame) override;

 private:
  const std::uint32_t w_, h_;
  const std::chrono::nanoseconds interval_;
  bool reader_paces_ = false;
  TextPages pages_;
  std::vector<std::uint8_t> drawing_;  // the next picture, drawn outside the lock
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> picture_;
  SceneClock::time_point shown_at_{};
  std::uint64_t version_ = 0;
  std::uint64_t delivered_ = 0;
  std::optional<SceneClock::time_point> last_;
  std::vector<std::uint8_t> spare_;
};

// One decoded picture as the controller would show it.
struct Shown {
  SceneClock::time_point at;  // decoded
  int colour = -1;            // index into kChangeColours of the box, or -1 when none is near
  std::uint64_t timestamp_us = 0;
};

// Decodes the controller's packets on a thread of its own ("bench-decoder") in arrival order.
class Glass {
 public:
  Glass(std::uint32_t w, std::uint32_t h);
  ~Glass();
  void arrived(transport::VideoPacket packet);
  // Every picture decoded so far.
  std::vector<Shown> shown();
  // Waits until a picture decoded at or after `since` shows `colour`; its time, or nothing.
  std::optional<SceneClock::time_point> wait_for(int colour, SceneClock::time_point since,
                                                 std::chrono::milliseconds limit);
  // Luma PSNR of the last decoded picture against `i420`.
  double psnr_against(const std::vector<std::uint8_t>& i420);
  int errors();

 private:
  void run();
  int classify(const codec::I420Picture& p) const;

  const std::uint32_t w_, h_;
  std::vector<std::array<int, 3>> yuv_;  // each change colour in Y, U, V
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<transport::VideoPacket> packets_;
  std::vector<Shown> shown_;
  codec::I420Picture last_;
  int errors_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tervalon::bench
