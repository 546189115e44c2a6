/*
 * Tests Mic against a VirtualDevice, where push_input() stands in for the sound card and runs the
 * stream's callback on the pushing thread. That makes frame counts exact: they can be checked
 * right after a push, without waiting. Closing a stream happens on the microphone's own thread
 * instead, so the test of that polls with eventually(). The cases cover mixing down, resampling
 * and cutting into frames of 960 samples, the error texts, and what dropping a handle promises
 * while frames are still arriving.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tervalon/audio/mic.h"
#include "tervalon/audio/samples.h"
#include "tervalon/audio/virtual_host.h"

namespace tervalon::audio {
namespace {

using namespace std::chrono_literals;

// Collects frames under a lock. sink() captures this, so a Frames object must outlive the Mic
// using it; the tests declare it first.
struct Frames {
  std::mutex mutex;
  std::vector<Frame> frames;
  FrameCallback sink() {
    return [this](Frame f) {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(f));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

std::shared_ptr<VirtualDevice> mic_device(StreamConfig config) {
  VirtualDevice::Options o;
  o.name = "test mic";
  o.input_config = config;
  return std::make_shared<VirtualDevice>(o);
}

template <class Pred>
bool eventually(Pred pred) {
  // 12000 waits of 5 ms allow about a minute, so a slow machine does not cause a failure, while
  // success returns at once.
  for (int i = 0; i < 12000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(Mic, CdRateStereoFloatGivesAFrameEverySecondCallback) {
  auto device = mic_device({44'100, 2, SampleFormat::F32});
  Frames got;
  auto mic = Mic::start(std::make_shared<VirtualHost>(device, nullptr), got.sink());
  ASSERT_TRUE(mic) << mic.error().to_string();
  EXPECT_EQ(device->builder_thread_name(), "tervalon-mic");

  // 441 stereo pairs are 10 ms, or 480 samples at 48 kHz, so two callbacks fill one frame of 960.
  // The mono level is (0.5 + 0.25) / 2 = 0.375.
  std::vector<float> block(2 * 441);
  for (std::size_t i = 0; i < block.size(); i += 2) block[i] = 0.5f, block[i + 1] = 0.25f;
  for (int callback = 1; callback <= 10; ++callback) {
    ASSERT_TRUE(device->push_input(std::span<const float>(block)));
    EXPECT_EQ(got.count(), static_cast<std::size_t>(callback / 2)) << callback;
  }
  std::lock_guard lock(got.mutex);
  for (const auto& f : got.frames) EXPECT_EQ(f.size(), FRAME_SAMPLES);
  // The first output sample lags into the silence before the stream; then the mono level.
  EXPECT_EQ(got.frames[0][0], 0);
  EXPECT_EQ(got.frames[0][10], to_i16(0.375f));
  EXPECT_EQ(got.frames[4][959], to_i16(0.375f));
}

TEST(Mic, NativeRateSamplesPassUnchanged) {
  auto device = mic_device({48'000, 1, SampleFormat::F32});
  Frames got;
  auto mic = Mic::start(std::make_shared<VirtualHost>(device, nullptr), got.sink());
  ASSERT_TRUE(mic);
  // 1500 samples give one frame and leave 540; the next 420 complete the second, 540 + 420 = 960.
  // Equal rates bypass interpolation, so values come through with no lag.
  std::vector<float> samples(1500);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 2000.0f;
  ASSERT_TRUE(device->push_input(std::span<const float>(samples)));
  ASSERT_TRUE(device->push_input(std::span<const float>(samples).first(420)));
  ASSERT_EQ(got.count(), 2u);
  for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
    ASSERT_EQ(got.frames[0][i], to_i16(samples[i]));
  }
  EXPECT_EQ(got.frames[1][0], to_i16(samples[960]));
  EXPECT_EQ(got.frames[1][539], to_i16(samples[1499]));
  // First sample of the second push, right behind the 540 held over from the first.
  EXPECT_EQ(got.frames[1][540], to_i16(samples[0]));
}

TEST(Mic, IntegerFormatsAreScaled) {
  {
    auto device = mic_device({48'000, 1, SampleFormat::I16});
    Frames got;
    auto mic = Mic::start(std::make_shared<VirtualHost>(device, nullptr), got.sink());
    ASSERT_TRUE(mic);
    std::vector<std::int16_t> in(960, 16384);
    in[0] = 32767;
    in[1] = -32768;
    ASSERT_TRUE(device->push_input(std::span<const std::int16_t>(in)));
    ASSERT_EQ(got.count(), 1u);
    EXPECT_EQ(got.frames[0][0], 32767);
    EXPECT_EQ(got.frames[0][1], -32767);  // below −1 after scaling: clamped
    // to_i16() truncates, so the trip through float may lose one step.
    EXPECT_NEAR(got.frames[0][2], 16384, 1);
  }
  {
    auto device = mic_device({48'000, 2, SampleFormat::U16});
    Frames got;
    auto mic = Mic::start(std::make_shared<VirtualHost>(device, nullptr), got.sink());
    ASSERT_TRUE(mic);
    // 32768 is the middle of the unsigned range and stands for silence, as the third output sample
    // shows.
    std::vector<std::uint16_t> in(1920, 32768);
    in[0] = 65535, in[1] = 65535;  // full scale on both channels
    in[2] = 0, in[3] = 65535;      // opposite channels cancel out
    ASSERT_TRUE(device->push_input(std::span<const std::uint16_t>(in)));
    ASSERT_EQ(got.count(), 1u);
    EXPECT_EQ(got.frames[0][0], 32766);
    EXPECT_EQ(got.frames[0][1], 0);
    EXPECT_EQ(got.frames[0][2], 0);
  }
}

TEST(Mic, StartFailuresCarryTheirTexts) {
  struct Case {
    std::shared_ptr<VirtualDevice> device;
    AudioError::Kind kind;
    std::string text;
  };
  // Starts from default options and lets edit change the one setting a case is about.
  auto with = [](auto edit) {
    VirtualDevice::Options o;
    edit(o);
    return std::make_shared<VirtualDevice>(o);
  };
  // Between them the cases fail at finding the device, reading its configuration, checking format,
  // rate and channels, building the stream, and playing it.
  const Case cases[] = {
      {nullptr, AudioError::Kind::NoMicrophone, "no microphone found"},
      {with([](auto& o) { o.input_config = std::unexpected(Error("device busy")); }),
       AudioError::Kind::Device, "device busy"},
      {with([](auto& o) { o.input_config = StreamConfig{48'000, 1, SampleFormat::I32}; }),
       AudioError::Kind::Device, "unsupported microphone format i32"},
      {with([](auto& o) { o.input_config = StreamConfig{0, 1, SampleFormat::F32}; }),
       AudioError::Kind::Device, "unsupported microphone configuration: 0 Hz, 1 channels"},
      {with([](auto& o) { o.input_config = StreamConfig{44'100, 0, SampleFormat::I16}; }),
       AudioError::Kind::Device, "unsupported microphone configuration: 44100 Hz, 0 channels"},
      {with([](auto& o) { o.build_error = Error("cannot build"); }), AudioError::Kind::Device,
       "cannot build"},
      {with([](auto& o) { o.play_error = Error("cannot play"); }), AudioError::Kind::Device,
       "cannot play"},
  };
  for (const auto& c : cases) {
    Frames got;
    auto mic = Mic::start(std::make_shared<VirtualHost>(c.device, nullptr), got.sink());
    ASSERT_FALSE(mic) << c.text;
    EXPECT_EQ(mic.error().kind(), c.kind);
    EXPECT_EQ(mic.error().to_string(), c.text);
  }
}

TEST(Mic, DroppedHandleStopsDeliveryAndClosesTheStream) {
  auto device = mic_device({48'000, 1, SampleFormat::F32});
  // Shared with the callback, which can be called after the inner block has ended.
  auto got = std::make_shared<Frames>();
  {
    auto mic = Mic::start(std::make_shared<VirtualHost>(device, nullptr),
                          [got](Frame f) { got->sink()(std::move(f)); });
    ASSERT_TRUE(mic);
    std::vector<float> block(960, 0.1f);
    ASSERT_TRUE(device->push_input(std::span<const float>(block)));
    EXPECT_EQ(got->count(), 1u);
    device->raise_error(Error("overrun"));  // logged; the stream goes on
    ASSERT_TRUE(device->push_input(std::span<const float>(block)));
    EXPECT_EQ(got->count(), 2u);
  }
  // The stream may still call back until its thread closes it; the callback owns what it
  // uses, and a dropped handle means no more frames.
  std::vector<float> block(960, 0.2f);
  // The result is not checked: whether the stream has closed by now depends on its thread.
  device->push_input(std::span<const float>(block));
  EXPECT_EQ(got->count(), 2u);
  EXPECT_TRUE(eventually([&] { return !device->input_playing(); }));
  EXPECT_FALSE(device->push_input(std::span<const float>(block)));
}

TEST(Mic, DroppingTheHandleWaitsForAFrameInFlight) {
  auto device = mic_device({48'000, 1, SampleFormat::F32});
  // entered tells that the callback is running, and release holds it there. A promise can be set
  // only once, so the test must push exactly one frame.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> drop_returned{false};
  std::atomic<int> after_drop{0};
  auto mic = Mic::start(std::make_shared<VirtualHost>(device, nullptr), [&](Frame) {
    entered.set_value();
    released.wait();
    // Counts if the drop came back while this frame was still being handled.
    if (drop_returned) ++after_drop;
  });
  ASSERT_TRUE(mic);
  std::vector<float> block(960, 0.1f);
  // push_input() returns only after the callback, which blocks, so it needs a thread of its own.
  std::thread pusher([&] { device->push_input(std::span<const float>(block)); });
  entered.get_future().wait();
  auto dropped = std::async(std::launch::async, [&] {
    { Mic gone = std::move(*mic); }
    drop_returned = true;
  });
  // A drop that does not wait returns at once; one that does is still waiting here.
  EXPECT_EQ(dropped.wait_for(300ms), std::future_status::timeout);
  // Only now can the callback finish, and with it the drop.
  release.set_value();
  dropped.wait();
  pusher.join();
  EXPECT_EQ(after_drop, 0) << "a frame was delivered after the drop returned";

  // A callback may drop its own handle without waiting on itself.
  auto again = mic_device({48'000, 1, SampleFormat::F32});
  // Holds the handle where the callback can reach it. No frame can arrive before emplace() below,
  // since frames come only from push_input().
  std::optional<Mic> own;
  std::atomic<int> frames{0};
  auto started = Mic::start(std::make_shared<VirtualHost>(again, nullptr), [&](Frame) {
    ++frames;
    own.reset();
  });
  ASSERT_TRUE(started);
  own.emplace(std::move(*started));
  ASSERT_TRUE(again->push_input(std::span<const float>(block)));
  EXPECT_FALSE(own.has_value());
  // The stream may still be open, but the dropped handle must let no second frame through.
  again->push_input(std::span<const float>(block));
  EXPECT_EQ(frames, 1);
}

TEST(Mic, TwoMicrophonesRunSideBySide) {
  auto a = mic_device({48'000, 1, SampleFormat::F32});
  auto b = mic_device({16'000, 1, SampleFormat::I16});
  Frames got_a, got_b;
  auto mic_a = Mic::start(std::make_shared<VirtualHost>(a, nullptr), got_a.sink());
  auto mic_b = Mic::start(std::make_shared<VirtualHost>(b, nullptr), got_b.sink());
  ASSERT_TRUE(mic_a && mic_b);
  std::vector<std::int16_t> block(300, 1000);  // 900 samples at 48 kHz each
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b->push_input(std::span<const std::int16_t>(block)));
  // 4 * 900 = 3600 samples make three frames and leave 720 waiting. The other microphone stays at
  // 0, as nothing was pushed to it.
  EXPECT_EQ(got_b.count(), 3u);
  EXPECT_EQ(got_a.count(), 0u);
}

}  // namespace
}  // namespace tervalon::audio
