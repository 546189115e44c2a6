#include "tervalon/session/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "tervalon/capture/test_pattern.h"
#include "tervalon/codec/h264_decoder.h"
#include "tervalon/codec/h264_encoder.h"
#include "text_page.h"

namespace tervalon::session::pipeline {
namespace {

using namespace std::chrono_literals;
using capture::CaptureError;
using capture::CaptureResult;

// A screen whose frames the test controls: `moving` gives a new picture on every call, otherwise
// one picture and then nothing (a still screen).
struct FakeScreen {
  struct Script {
    std::uint32_t width = 64;
    std::uint32_t height = 48;
    bool moving = true;
    int fail_after = -1;  // a capture error at this call
    // When set, these pictures one after the other, then a still screen.
    std::vector<capture::Frame> shots;
  };
  std::mutex mu;
  std::vector<std::uint32_t> opened;  // display ids
  std::map<std::uint32_t, Script> displays;
  std::optional<CaptureError> open_error;
  std::atomic<int> frames_taken{0};
  std::atomic<int> recycled{0};

  class Capturer final : public capture::Capturer {
   public:
    Capturer(FakeScreen* screen, Script s) : screen_(screen), s_(s) {}
    CaptureResult<std::optional<capture::Frame>> next_frame(
        std::chrono::milliseconds timeout) override {
      if (s_.fail_after == calls_++) return std::unexpected(CaptureError::backend("device lost"));
      if (!s_.shots.empty()) {
        if (next_shot_ == s_.shots.size()) {
          std::this_thread::sleep_for(timeout);
          return std::optional<capture::Frame>();
        }
        screen_->frames_taken++;
        return std::optional<capture::Frame>(s_.shots[next_shot_++]);
      }
      if (!s_.moving && given_) {
        std::this_thread::sleep_for(timeout);
        return std::optional<capture::Frame>();
      }
      given_ = true;
      screen_->frames_taken++;
      return capture::TestPattern::render(s_.width, s_.height, static_cast<float>(calls_) / 300.0f);
    }
    void recycle(capture::Frame frame) override {
      if (!frame.data.empty()) screen_->recycled++;
    }

   private:
    FakeScreen* screen_;
    Script s_;
    int calls_ = 0;
    bool given_ = false;
    std::size_t next_shot_ = 0;
  };

  Seams seams() {
    Seams s;
    s.open = [this](std::uint32_t id, const capture::CaptureOptions& o)
        -> CaptureResult<std::unique_ptr<capture::Capturer>> {
      EXPECT_EQ(o.fps, 30u);
      EXPECT_TRUE(o.show_cursor);
      std::lock_guard lock(mu);
      opened.push_back(id);
      if (open_error) return std::unexpected(*open_error);
      auto it = displays.find(id);
      if (it == displays.end()) return std::unexpected(CaptureError::display_not_found(id));
      return std::make_unique<Capturer>(this, it->second);
    };
    s.hidden_generation = [] { return std::uint64_t{0}; };
    s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 20); };
    s.frame_wait = 20ms;
    return s;
  }
  std::size_t opens() {
    std::lock_guard lock(mu);
    return opened.size();
  }
};

class Pipeline : public ::testing::Test {
 protected:
  void start(std::optional<TestPatternSize> pattern = std::nullopt) {
    Seams seams = screen.seams();
    seams.trace = trace;
    thread_ = std::thread(
        [this, pattern, seams = std::move(seams)] { run(pattern, control, events, seams); });
  }
  void stop() {
    control->stop = true;
    events->close_consumer();
    if (thread_.joinable()) thread_.join();
  }
  ~Pipeline() override { stop(); }
  std::optional<PipelineEvent> next(std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto e = events->try_pop()) return e;
      if (events->drained()) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  EncodedFrame next_frame() {
    auto e = next();
    EXPECT_TRUE(e && std::holds_alternative<EncodedFrame>(*e));
    if (!e || !std::holds_alternative<EncodedFrame>(*e)) return {};
    return std::get<EncodedFrame>(std::move(*e));
  }
  bool ended(std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (events->drained()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  asio::io_context io_;
  FakeScreen screen;
  std::shared_ptr<PipelineControl> control = std::make_shared<PipelineControl>(0);
  std::shared_ptr<EventQueue> events = make_event_queue(std::make_shared<Wake>(io_.get_executor()));
  std::thread thread_;
  std::function<void(const FrameTrace&)> trace;
};

TEST(PipelinePresets, QualityNumbers) {
  EXPECT_EQ(preset(1).bitrate, 1'500'000u);
  EXPECT_EQ(preset(1).max_width, 1280u);
  EXPECT_EQ(preset(2).bitrate, 8'000'000u);
  EXPECT_EQ(preset(2).max_width, 2560u);
  for (int q : {0, 3, 7, -1}) {
    EXPECT_EQ(preset(q).bitrate, 4'000'000u);
    EXPECT_EQ(preset(q).max_width, 1920u);
  }
}

TEST_F(Pipeline, TestPatternStreamsAtThirtyFramesPerSecond) {
  start(TestPatternSize{64, 48});
  auto first = next_frame();
  EXPECT_TRUE(first.keyframe);
  EXPECT_EQ(first.width, 64);
  EXPECT_EQ(first.height, 48);
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t last = first.timestamp_us;
  for (int i = 0; i < 15; ++i) {
    auto f = next_frame();
    EXPECT_GT(f.timestamp_us, last);
    last = f.timestamp_us;
  }
  // Fifteen frames on 33 ms deadlines take about half a second, never much less.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_EQ(screen.opens(), 0u);  // the pattern needs no screen
}

TEST_F(Pipeline, KeyframeRequestOnAStillScreenResendsTheLastFrame) {
  screen.displays[0] = {64, 48, false};
  start();
  auto first = next_frame();
  EXPECT_TRUE(first.keyframe);
  EXPECT_FALSE(next(200ms));  // still: nothing more
  control->keyframe_request = true;
  auto again = next_frame();
  EXPECT_TRUE(again.keyframe);
  EXPECT_GT(again.timestamp_us, first.timestamp_us);
  EXPECT_FALSE(control->keyframe_request.load());
  EXPECT_EQ(screen.frames_taken.load(), 1);
}

TEST_F(Pipeline, KeyframeRequestWaitsForTheNewDisplaysFirstFrame) {
  screen.displays[0] = {64, 48, false};
  start();
  next_frame();
  control->display = 3;  // no such display yet
  auto e = next();
  ASSERT_TRUE(e);
  auto* err = std::get_if<PipelineError>(&*e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Screen capture unavailable: display 3 not found");
  EXPECT_FALSE(err->fatal);
  // Raised once the switch is under way: raised together with it, a loaded machine may let the
  // thread answer it from display 0's kept picture before it sees the switch.
  control->keyframe_request = true;
  ASSERT_TRUE(next());  // the next error: the request has been seen and must stay set
  EXPECT_TRUE(control->keyframe_request.load());
  {
    std::lock_guard lock(screen.mu);
    screen.displays[3] = {64, 48, false};
  }
  // Errors repeat until the display appears; then its first frame is a key frame.
  for (;;) {
    auto ev = next();
    ASSERT_TRUE(ev);
    if (auto* f = std::get_if<EncodedFrame>(&*ev)) {
      EXPECT_TRUE(f->keyframe);
      break;
    }
    EXPECT_EQ(std::get<PipelineError>(*ev).message,
              "Screen capture unavailable: display 3 not found");
  }
  EXPECT_FALSE(control->keyframe_request.load());
}

TEST_F(Pipeline, HandsBuffersBackAndReportsEachFramesStages) {
  screen.displays[0] = {64, 48, true};
  std::mutex mu;
  std::vector<FrameTrace> traces;
  trace = [&](const FrameTrace& t) {
    std::lock_guard lock(mu);
    traces.push_back(t);
  };
  start();
  std::vector<std::uint64_t> stamps;
  for (int i = 0; i < 3; ++i) stamps.push_back(next_frame().timestamp_us);
  stop();
  // Every picture but the one still kept went back to the capturer.
  EXPECT_EQ(screen.recycled.load(), screen.frames_taken.load() - 1);
  std::lock_guard lock(mu);
  ASSERT_GE(traces.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const FrameTrace& t = traces[i];
    EXPECT_EQ(t.timestamp_us, stamps[i]);
    EXPECT_GT(t.bytes, 0u);
    EXPECT_EQ(t.slices, 1u);  // a small picture is not sliced
    EXPECT_LE(t.waiting, t.captured);
    EXPECT_LE(t.captured, t.arrived);
    EXPECT_LE(t.arrived, t.converted);
    EXPECT_LE(t.converted, t.encoded);
    EXPECT_LE(t.encoded, t.queued);
  }
}

TEST(PipelineSlices, OnlyLargePicturesAreSlicedAndNeverBeyondTheEncodersLimit) {
  EXPECT_EQ(encoder_slices(64, 48), 1u);
  EXPECT_EQ(encoder_slices(1280, 718), 1u);
  const std::uint32_t large = encoder_slices(1920, 1080);
  EXPECT_GE(large, 1u);
  EXPECT_LE(large, codec::kMaxSlices);
  EXPECT_EQ(encoder_slices(1280, 720), large);
}

TEST_F(Pipeline, QualityChangeMakesCapturerAndEncoderAnew) {
  screen.displays[0] = {64, 48, true};
  start();
  EXPECT_TRUE(next_frame().keyframe);
  EXPECT_FALSE(next_frame().keyframe);
  control->quality = 7;  // the same preset as 0, yet another number
  bool key = false;
  for (int i = 0; i < 3 && !key; ++i) key = next_frame().keyframe;
  EXPECT_TRUE(key);
  EXPECT_EQ(screen.opens(), 2u);
}

TEST_F(Pipeline, DisplaySwitchOfTheSameSizeKeepsTheEncoder) {
  screen.displays[0] = {64, 48, true};
  screen.displays[1] = {64, 48, true};
  start();
  EXPECT_TRUE(next_frame().keyframe);
  next_frame();
  control->display = 1;
  // Up to one frame of display 0 may already wait in the queue; after that, display 1 streams on
  // the same encoder without a key frame.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(next_frame().keyframe);
  std::lock_guard lock(screen.mu);
  EXPECT_EQ(screen.opened, (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(Pipeline, NewResolutionMakesANewEncoder) {
  screen.displays[0] = {64, 48, true};
  screen.displays[1] = {96, 64, true};
  start();
  next_frame();
  control->display = 1;
  for (int i = 0; i < 4; ++i) {
    auto f = next_frame();
    if (f.width == 96) {
      EXPECT_EQ(f.height, 64);
      EXPECT_TRUE(f.keyframe);
      return;
    }
  }
  FAIL() << "no frame of the new size";
}

TEST_F(Pipeline, MissingPermissionIsOneFatalError) {
  screen.open_error = CaptureError::permission_denied();
  start();
  auto e = next();
  ASSERT_TRUE(e);
  auto& err = std::get<PipelineError>(*e);
  EXPECT_EQ(err.message, "Screen capture unavailable: screen recording permission is not granted");
  EXPECT_TRUE(err.fatal);
  EXPECT_TRUE(ended());
  EXPECT_EQ(screen.opens(), 1u);
}

TEST_F(Pipeline, EncoderFailureIsFatal) {
  screen.displays[0] = {63, 48, true};  // odd width: no encoder takes it
  start();
  auto e = next();
  ASSERT_TRUE(e);
  auto& err = std::get<PipelineError>(*e);
  EXPECT_TRUE(err.message.starts_with("Video encoder failed: ")) << err.message;
  EXPECT_TRUE(err.fatal);
  EXPECT_TRUE(ended());
}

TEST_F(Pipeline, CaptureErrorReopensQuietly) {
  screen.displays[0] = {64, 48, true, 2};
  start();
  for (int i = 0; i < 4; ++i) next_frame();  // no error event between the frames
  EXPECT_EQ(screen.opens(), 2u);
}

TEST_F(Pipeline, StopBeforeStartOpensNothing) {
  control->stop = true;
  screen.displays[0] = {64, 48, true};
  start();
  EXPECT_TRUE(ended());
  EXPECT_EQ(screen.opens(), 0u);
}

TEST_F(Pipeline, SlowConsumerSlowsCapture) {
  screen.displays[0] = {64, 48, true};
  start();
  for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       (events->size() < 1 || screen.frames_taken.load() < 2) && std::chrono::steady_clock::now() < wait_end;)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);
  // One frame waits in the queue and one in the thread's hand; nothing more was captured.
  EXPECT_LE(screen.frames_taken.load(), 2);
  EXPECT_EQ(events->size(), 1u);
  events->close_consumer();
  thread_.join();  // the thread ends at the frame it cannot hand over
}

// Pages of small text one right after the other at the lowest preset: the rate control skips the
// later ones, and then the screen stays still. The controller must still end up with the last
// page, refined until sharp, and not stay on an older one.
TEST_F(Pipeline, ALargeChangeTheRateControlSkipsStillReachesAStillScreen) {
  constexpr std::uint32_t w = 1280, h = 720;
  const bench::TextPages pages;
  FakeScreen::Script script{w, h, false};
  for (std::uint32_t n = 0; n < 4; ++n) {
    capture::Frame f;
    f.width = w;
    f.height = h;
    f.stride = std::size_t{w} * 4;
    f.data.resize(f.stride * h);
    pages.render(n, 0x2040d0 + n * 0x300000, f.data.data(), w, h, f.stride);
    script.shots.push_back(std::move(f));
  }
  std::vector<std::uint8_t> want(std::size_t{w} * h * 3 / 2);
  codec::bgra_to_i420(script.shots.back().data.data(), w, h, want.data());
  screen.displays[0] = std::move(script);
  control->quality = 1;
  start();

  auto luma_psnr = [&](const codec::I420Picture& p, const std::vector<std::uint8_t>& ref) {
    double sq = 0;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
      const double d = double(p.data[i]) - double(ref[i]);
      sq += d * d;
    }
    return 10.0 * std::log10(255.0 * 255.0 / std::max(sq / (double(w) * h), 1e-9));
  };
  auto decoder = codec::H264Decoder::create();
  ASSERT_TRUE(decoder);
  // Sharp, not just legible: refining under the rate control alone stopped at 30 dB.
  double psnr = 0;
  while (psnr < 37.0) {
    auto e = next();
    ASSERT_TRUE(e) << "the controller was left on a picture of " << psnr << " dB against the screen";
    auto* f = std::get_if<EncodedFrame>(&*e);
    ASSERT_TRUE(f);
    auto picture = decoder->decode(f->data);
    ASSERT_TRUE(picture) << picture.error().to_string();
    ASSERT_TRUE(*picture);
    ASSERT_EQ((*picture)->width, w);
    psnr = luma_psnr(**picture, want);
  }
  EXPECT_EQ(screen.frames_taken.load(), 4);
}

// A screen that changes all the time, read on a clock of the test's own so that nothing depends
// on how busy the machine is. The capture paces itself as the platform ones do unless told that
// the reader paces, and each grab lands a little after the moment it was asked for, as a real one
// does: paced twice, every picture came a little after the capture's own tick and the next tick
// found nothing, so only every other tick sent a picture.
TEST(PipelineTicks, AScreenThatChangesAllTheTimeSendsAPictureEveryTick) {
  using Clock = std::chrono::steady_clock;
  struct State {
    Clock::time_point now = Clock::time_point{} + 1h;
    std::optional<Clock::time_point> last_grab;
    std::uint32_t pages = 0;
    bench::TextPages text;
  };
  auto state = std::make_shared<State>();
  struct Screen final : capture::Capturer {
    std::shared_ptr<State> s;
    bool reader_paces = false;
    CaptureResult<std::optional<capture::Frame>> next_frame(
        std::chrono::milliseconds timeout) override {
      const auto deadline = s->now + timeout;
      if (!reader_paces && s->last_grab) {
        const auto due = *s->last_grab + kFrameInterval;
        if (due > deadline) {
          s->now = deadline;
          return std::optional<capture::Frame>();
        }
        s->now = std::max(s->now, due);
      }
      s->now += 2ms;  // the grab
      s->last_grab = s->now;
      capture::Frame f;
      f.width = 320;
      f.height = 240;
      f.stride = 320 * 4;
      f.data.resize(f.stride * f.height);
      // A new page each time: well over what counts as a small change, well within the budget.
      s->text.render(s->pages++, 0x2040d0, f.data.data(), f.width, f.height, f.stride);
      return std::optional<capture::Frame>(std::move(f));
    }
    void recycle(capture::Frame) override {}
  };

  Seams seams;
  seams.open = [state](std::uint32_t, const capture::CaptureOptions& o)
      -> CaptureResult<std::unique_ptr<capture::Capturer>> {
    auto screen = std::make_unique<Screen>();
    screen->s = state;
    screen->reader_paces = o.reader_paces;
    return screen;
  };
  seams.hidden_generation = [] { return std::uint64_t{0}; };
  seams.now = [state] { return state->now; };
  seams.sleep_until = [state](Clock::time_point t) { state->now = std::max(state->now, t); };
  asio::io_context io;
  auto control = std::make_shared<PipelineControl>(0);
  control->quality = 2;
  auto events = make_event_queue(std::make_shared<Wake>(io.get_executor()));
  std::thread thread([&] { run(std::nullopt, control, events, seams); });

  std::vector<std::uint64_t> stamps;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (stamps.size() < 61 && std::chrono::steady_clock::now() < limit) {
    if (auto e = events->try_pop()) {
      ASSERT_TRUE(std::holds_alternative<EncodedFrame>(*e));
      stamps.push_back(std::get<EncodedFrame>(*e).timestamp_us);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  control->stop = true;
  events->close_consumer();
  thread.join();
  ASSERT_EQ(stamps.size(), 61u);
  // Sixty intervals of the thread's clock between the first picture and the last: 30 a second,
  // not fewer (a tick lost) and not more (a burst).
  const double seconds = double(stamps.back() - stamps.front()) / 1e6;
  EXPECT_NEAR(60.0 / seconds, 30.0, 1.0) << "over " << seconds << " s";
}

}  // namespace
}  // namespace tervalon::session::pipeline
