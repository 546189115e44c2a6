#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "tervalon/base/error.h"
#include "tervalon/capture/capture.h"
#include "tervalon/base/queue.h"

// The capture and encode thread of one host session: frames of the chosen display (or of the
// test pattern) are encoded to H.264 and handed to the session one at a time.
namespace tervalon::session::pipeline {

// Written by the host session, read by the thread.
struct PipelineControl {
  explicit PipelineControl(std::uint32_t display_id) : display(display_id) {}
  std::atomic<std::uint32_t> display;
  std::atomic<std::int32_t> quality{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> keyframe_request{false};
};

struct EncodedFrame {
  std::vector<std::uint8_t> data;  // one access unit, Annex B
  std::uint64_t timestamp_us = 0;  // since the thread started
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool keyframe = false;
};
struct PipelineError {
  std::string message;
  bool fatal = false;
};
using PipelineEvent = std::variant<EncodedFrame, PipelineError>;

// Room for exactly one event: the session writes each frame before it takes the next, so a slow
// network slows capture.
using EventQueue = Queue<PipelineEvent>;
std::shared_ptr<EventQueue> make_event_queue(std::shared_ptr<Wake> wake);

struct Preset {
  std::uint32_t bitrate;
  std::uint32_t max_width;
};
Preset preset(std::int32_t quality);

inline constexpr std::uint32_t kFps = 30;
inline constexpr std::chrono::nanoseconds kFrameInterval{33'333'333};

using TestPatternSize = std::pair<std::uint32_t, std::uint32_t>;

// Where one sent frame's time went inside the thread, for benchmarks.
struct FrameTrace {
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint waiting;    // the thread began waiting for the frame
  TimePoint captured;   // the picture was taken (when it arrived, for sources that cannot tell)
  TimePoint arrived;    // the capturer handed it over
  TimePoint converted;  // converted to I420
  TimePoint encoded;    // the encoder returned the access unit
  TimePoint queued;     // the session's queue took it
  std::uint64_t timestamp_us = 0;  // the frame's timestamp, to match it with what arrives
  std::size_t bytes = 0;
  std::uint32_t slices = 1;
};

// How many slices (and encoder threads) a picture of this size is cut into: several for large
// pictures when the machine has the cores for them, so one picture takes less time.
std::uint32_t encoder_slices(std::uint32_t width, std::uint32_t height);

// What the thread needs from the outside world; tests replace the screen and shorten the pauses.
struct Seams {
  std::function<capture::CaptureResult<std::unique_ptr<capture::Capturer>>(
      std::uint32_t, const capture::CaptureOptions&)>
      open = capture::open;
  std::function<std::uint64_t()> hidden_generation = capture::hidden_windows_generation;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // The thread's clock and its wait for a tick; tests run the ticks on a clock of their own.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until =
      [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); };
  std::chrono::milliseconds frame_wait{100};
  std::chrono::milliseconds open_retry{1000};
  std::chrono::milliseconds capture_retry{200};
  // Slices per picture; 0 chooses with encoder_slices.
  std::uint32_t slices = 0;
  // Called on the thread after each frame is queued; unset in the application.
  std::function<void(const FrameTrace&)> trace;
  // Held by the thread until it has let go of everything else, so whoever started it can tell
  // when it is gone (tests wait for that before they stop the runtime).
  std::shared_ptr<void> keepalive;
};

// The thread body. Returns when the thread is to end; the queue's producer side is closed then.
void run(std::optional<TestPatternSize> test_pattern, std::shared_ptr<PipelineControl> control,
         std::shared_ptr<EventQueue> events, Seams seams = {});

// Starts "tervalon-pipeline" running `run`; the thread is not joined. Fails only when no thread
// can be started.
Status spawn(std::optional<TestPatternSize> test_pattern, std::shared_ptr<PipelineControl> control,
             std::shared_ptr<EventQueue> events, Seams seams = {});

}  // namespace tervalon::session::pipeline
