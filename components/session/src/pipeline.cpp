#include "tervalon/session/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"
#include "tervalon/capture/test_pattern.h"
#include "tervalon/codec/h264_encoder.h"

namespace tervalon::session::pipeline {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct OpenCapturer {
  std::unique_ptr<capture::Capturer> capturer;
  std::uint32_t display = 0;
  std::int32_t quality = 0;
  std::uint64_t generation = 0;
};

struct OpenEncoder {
  codec::H264Encoder encoder;
  std::int32_t quality = 0;
  std::uint32_t slices = 1;
};

bool fatal_open_error(const capture::CaptureError& e) {
  return e.kind() == capture::CaptureError::Kind::PermissionDenied ||
         e.kind() == capture::CaptureError::Kind::Unsupported;
}

// A picture that went out in more bytes than this may have come out coarse (the rate control
// holds a large change to its budget); on a still screen it is encoded again, each time finer,
// until what the encoder adds is this small, at most kMaxRefinements times.
constexpr std::size_t kSettledBytes = 2000;
constexpr int kMaxRefinements = 10;
// The rate control keeps the quantiser it gave a large change, and skips pictures while its
// budget is spent, so refining under it left the picture soft. Refinements go out with it off (at
// the library's fixed quantiser, never skipped); an owed picture turns it on again, so a moving
// screen stays within the preset's bit rate. Refining starts only once the screen has been still
// this many ticks, so a screen that changes every few ticks is not refined over its budget.
constexpr int kStillTicksBeforeRefining = 3;

std::uint16_t dim16(std::uint32_t v) {
  return v > 0xffff ? std::uint16_t{0xffff} : static_cast<std::uint16_t>(v);
}

}  // namespace

std::shared_ptr<EventQueue> make_event_queue(std::shared_ptr<Wake> wake) {
  return std::make_shared<EventQueue>(std::move(wake), 1);
}

std::uint32_t encoder_slices(std::uint32_t width, std::uint32_t height) {
  // Below about 720p one thread encodes a picture in a few milliseconds; slicing it would cost
  // compression for nothing.
  if (std::uint64_t{width} * height < 1280u * 720u) return 1;
  // Leave a core for the capture, the session and the network.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::uint32_t>(cores > 1 ? cores - 1 : 1, 1, codec::kMaxSlices);
}

Preset preset(std::int32_t quality) {
  switch (quality) {
    case 1:
      return {1'500'000, 1280};
    case 2:
      return {8'000'000, 2560};
    default:
      return {4'000'000, 1920};
  }
}

void run(std::optional<TestPatternSize> test_pattern, std::shared_ptr<PipelineControl> control,
         std::shared_ptr<EventQueue> events, Seams seams) {
  auto log = log::get("pipeline");
  const auto start = seams.now();
  auto deadline = start;
  std::optional<OpenCapturer> cap;
  std::optional<OpenEncoder> enc;
  std::optional<capture::Frame> last;
  // The kept picture has not reached the session yet: the encoder skipped it (rate control) or
  // failed on it. It is encoded again at every tick until it goes out, also on a still screen,
  // so the controller never stays on an older picture.
  bool unsent = false;
  // Encodes of the still kept picture left to sharpen it after it went out coarse.
  int refinements = 0;
  int still_ticks = 0;  // ticks without a new picture since the last one
  std::string last_open_error;  // logged once while opening keeps failing the same way

  // The queue's producer side closes on every way out, so the session sees the end.
  struct CloseOnExit {
    std::shared_ptr<EventQueue> q;
    ~CloseOnExit() { q->close(); }
  } closer{events};

  // The thread is the one place that paces (the capture hands over whatever changed when asked):
  // after each encode, sent or skipped, it waits for the next tick of an absolute 30 fps grid.
  // A late thread takes up the grid from now rather than bursting to catch up.
  auto wait_for_tick = [&] {
    deadline += kFrameInterval;
    const auto now = seams.now();
    if (deadline > now)
      seams.sleep_until(deadline);
    else
      deadline = now;
  };

  auto send_error = [&](std::string message, bool fatal) {
    events->push_blocking(PipelineError{std::move(message), fatal});
  };

  if (control->stop.load()) return;
  for (;;) {
    const std::uint32_t display = control->display.load();
    const std::int32_t quality = control->quality.load();
    const Preset p = preset(quality);
    const std::uint64_t generation = seams.hidden_generation();

    if (!cap || cap->display != display || cap->quality != quality ||
        cap->generation != generation) {
      cap.reset();
      last.reset();
      unsent = false;
      refinements = 0;
      capture::CaptureResult<std::unique_ptr<capture::Capturer>> opened =
          test_pattern ? capture::CaptureResult<std::unique_ptr<capture::Capturer>>(
                             std::make_unique<capture::TestPattern>(
                                 test_pattern->first, test_pattern->second, kFps, true))
                       : seams.open(display, capture::CaptureOptions{.max_width = p.max_width,
                                                                     .fps = kFps,
                                                                     .show_cursor = true,
                                                                     .reader_paces = true});
      if (!opened) {
        const bool fatal = fatal_open_error(opened.error());
        if (auto text = opened.error().to_string(); text != last_open_error) {
          log->warn("screen capture unavailable: {}", text);
          last_open_error = std::move(text);
        }
        send_error(fmt::format("Screen capture unavailable: {}", opened.error().to_string()),
                   fatal);
        if (fatal) return;
        seams.sleep(seams.open_retry);
        if (control->stop.load()) return;
        continue;
      }
      cap = OpenCapturer{std::move(*opened), display, quality, generation};
      last_open_error.clear();
    }

    FrameTrace trace;
    if (seams.trace) trace.waiting = seams.now();
    // With the kept picture still owed, a newer picture is awaited only until the next tick.
    auto wait = seams.frame_wait;
    if (last && (unsent || refinements > 0)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - seams.now());
      wait = std::clamp(left, std::chrono::milliseconds(0), seams.frame_wait);
    }
    auto got = cap->capturer->next_frame(wait);
    trace.arrived = seams.now();
    const capture::Frame* frame = nullptr;
    bool refining = false;  // the frame is the kept picture, encoded again to sharpen it
    if (!got) {
      log->warn("capture failed: {}", got.error().to_string());
      cap.reset();
      seams.sleep(seams.capture_retry);
    } else if (!*got) {
      const bool keyframe = control->keyframe_request.load();
      if (last && !unsent && !keyframe && refinements > 0 &&
          still_ticks < kStillTicksBeforeRefining) {
        ++still_ticks;
        deadline = seams.now() + kFrameInterval;
      } else if (last && (unsent || refinements > 0 || keyframe)) {
        frame = &*last;
        refining = !unsent && refinements > 0;
        if (!unsent) --refinements;
      }
    } else {
      // The previous picture's buffer goes back to the source for a later frame.
      if (last) cap->capturer->recycle(std::move(*last));
      last = std::move(**got);
      frame = &*last;
      unsent = true;
      still_ticks = 0;
    }
    // A picture that ends a still moment starts the ticks anew from its arrival, so the next one
    // is not taken at once. Otherwise the grid stays, or the time each grab takes after its tick
    // would push every later tick back by as much.
    if (frame && trace.arrived - deadline > kFrameInterval) deadline = trace.arrived;

    if (frame) {
      if (!enc || enc->quality != quality || enc->encoder.width() != frame->width ||
          enc->encoder.height() != frame->height) {
        enc.reset();
        const std::uint32_t slices =
            seams.slices != 0 ? seams.slices : encoder_slices(frame->width, frame->height);
        auto made = codec::H264Encoder::create(frame->width, frame->height, p.bitrate,
                                               static_cast<float>(kFps), slices);
        if (!made) {
          send_error(fmt::format("Video encoder failed: {}", made.error().to_string()), true);
          return;
        }
        enc.emplace(OpenEncoder{std::move(*made), quality, slices});
      }
      if (control->keyframe_request.exchange(false)) enc->encoder.force_keyframe();

      // The controller has not had this picture yet (it is not a refinement or a resend).
      const bool owed = unsent;
      if (auto set = enc->encoder.set_rate_control(!refining); !set) {
        log->warn("encoder rate control: {}", set.error().to_string());
      }
      const auto encoding = seams.trace ? seams.now() : SteadyClock::time_point{};
      auto out = enc->encoder.encode(frame->data, frame->stride);
      if (!out || !*out) {
        if (!out) {
          log->warn("encode failed: {}", out.error().to_string());
          enc.reset();
        }
        // Skipped or failed: an owed picture is tried again at the next tick.
        wait_for_tick();
      } else {
        const auto encoded = seams.now();
        const std::size_t bytes = (*out)->data.size();
        EncodedFrame ev{std::move((*out)->data),
                        static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(encoded - start)
                                .count()),
                        dim16(frame->width), dim16(frame->height), (*out)->keyframe};
        if (seams.trace) {
          // A keyframe answered from the kept picture counts from now, not from its old capture.
          const bool stamped = frame->captured_at.time_since_epoch().count() != 0;
          trace.captured = owed && stamped ? frame->captured_at : trace.arrived;
          trace.converted = encoding + enc->encoder.last_conversion_time();
          trace.encoded = encoded;
          trace.timestamp_us = ev.timestamp_us;
          trace.bytes = ev.data.size();
          trace.slices = enc->slices;
        }
        if (!events->push_blocking(std::move(ev))) return;
        // A picture that went out coarse is encoded again while the screen stays still, each
        // time finer, until it is sharp.
        if (owed) {
          refinements = bytes > kSettledBytes ? kMaxRefinements : 0;
        } else if (bytes <= kSettledBytes) {
          refinements = 0;
        }
        unsent = false;
        if (seams.trace) {
          trace.queued = seams.now();
          seams.trace(trace);
        }
        wait_for_tick();
      }
    }

    if (control->stop.load()) return;
  }
}

Status spawn(std::optional<TestPatternSize> test_pattern, std::shared_ptr<PipelineControl> control,
             std::shared_ptr<EventQueue> events, Seams seams) {
  try {
    std::thread t([test_pattern, control = std::move(control), events = std::move(events),
                   seams = std::move(seams)]() mutable {
      thread::set_name("tervalon-pipeline");
      auto keepalive = std::move(seams.keepalive);
      try {
        run(test_pattern, std::move(control), std::move(events), std::move(seams));
      } catch (const std::exception& e) {
        // Nothing may escape a detached thread; the session sees the queue close.
        log::get("pipeline")->error("capture thread failed: {}", e.what());
      }
      keepalive.reset();
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return fail("cannot start the capture thread: {}", e.what());
  }
}

}  // namespace tervalon::session::pipeline
