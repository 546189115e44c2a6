/*
 * Runs the speaker against a virtual device whose output the test pulls by hand, so playback
 * advances only when asked and the results do not depend on timing. play() adds 48 kHz mono
 * samples to a bounded queue; each pull drains it through the resampler into the device's rate,
 * channels and format. Playback begins once 2,880 samples are waiting and continues until the
 * queue runs dry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tervalon/audio/samples.h"
#include "tervalon/audio/speaker.h"
#include "tervalon/audio/virtual_host.h"

namespace tervalon::audio {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<VirtualDevice> speaker_device(StreamConfig config) {
  VirtualDevice::Options o;
  o.name = "test speaker";
  o.output_config = config;
  return std::make_shared<VirtualDevice>(o);
}

// Counts up from `first`, so a sample's value tells its place in the stream. Starting at 1 keeps
// zero free to mean silence, which nonzero() relies on; this holds only while the values stay
// below 30000, where they wrap to 0.
std::vector<std::int16_t> ramp(std::size_t n, int first = 1) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((first + static_cast<int>(i)) % 30000);
  return v;
}

std::size_t nonzero(const std::vector<float>& v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](float s) { return s != 0.0f; }));
}

TEST(Speaker, QueueKeepsTheNewestSamples) {
  auto device = speaker_device({48'000, 1, SampleFormat::F32});
  auto speaker = Speaker::start(std::make_shared<VirtualHost>(nullptr, device));
  ASSERT_TRUE(speaker) << speaker.error().to_string();
  EXPECT_EQ(device->builder_thread_name(), "tervalon-speake");  // 15 bytes kept by Linux
  const auto samples = ramp(12'000);
  speaker->play(samples);
  // The queue holds 240 ms, 11,520 samples at 48 kHz. Of the 12,000 played the oldest 480 are
  // dropped, so the first sample heard is samples[480].
  EXPECT_EQ(speaker->queued(), 11'520u);
  auto out = device->pull_output_f32(11'520);
  ASSERT_TRUE(out);
  // Floats can be compared exactly because the device runs at 48 kHz in mono, where resampling
  // changes nothing.
  EXPECT_EQ((*out)[0], from_i16(samples[480]));
  EXPECT_EQ((*out)[11'519], from_i16(samples[11'999]));
  EXPECT_EQ(speaker->queued(), 0u);
}

TEST(Speaker, WaitsForSixtyMillisecondsThenPlaysUntilDry) {
  auto device = speaker_device({48'000, 1, SampleFormat::F32});
  auto speaker = Speaker::start(std::make_shared<VirtualHost>(nullptr, device));
  ASSERT_TRUE(speaker);
  speaker->play(ramp(2'000));
  auto out = device->pull_output_f32(480);
  ASSERT_TRUE(out);
  EXPECT_EQ(nonzero(*out), 0u);  // 2,000 < 2,880 queued: silence
  // Waiting must not consume anything, or the start of the speech would be lost.
  EXPECT_EQ(speaker->queued(), 2'000u);

  // Continues the ramp at 2,001, so the queue now holds 1 to 3,000 without a break and passes the
  // threshold.
  speaker->play(ramp(1'000, 2'001));
  out = device->pull_output_f32(480);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0], from_i16(1));
  EXPECT_EQ((*out)[479], from_i16(480));
  // Keeps playing below the threshold until the queue is empty, then fills with silence.
  out = device->pull_output_f32(3'000);
  ASSERT_TRUE(out);
  // 3,000 queued less the 480 already pulled leaves 2,520; the last 480 of this pull are silence.
  EXPECT_EQ(nonzero(*out), 2'520u);
  EXPECT_EQ((*out)[2'519], from_i16(3'000));
  EXPECT_EQ(speaker->queued(), 0u);

  // Dry: it waits for 60 ms again.
  speaker->play(ramp(1'000));
  out = device->pull_output_f32(480);
  ASSERT_TRUE(out);
  EXPECT_EQ(nonzero(*out), 0u);
}

TEST(Speaker, FillsEveryChannelAtTheDeviceRate) {
  auto device = speaker_device({24'000, 2, SampleFormat::I16});
  auto speaker = Speaker::start(std::make_shared<VirtualHost>(nullptr, device));
  ASSERT_TRUE(speaker);
  speaker->play(std::vector<std::int16_t>(4'800, 8'000));
  auto out = device->pull_output_i16(1'000);
  ASSERT_TRUE(out);
  // The pull counts frames, and each frame has one value per channel, so 1,000 frames give 2,000
  // interleaved values.
  ASSERT_EQ(out->size(), 2'000u);
  for (std::size_t i = 0; i < out->size(); i += 2) ASSERT_EQ((*out)[i], (*out)[i + 1]);
  EXPECT_EQ((*out)[0], 0);  // the resampler's lag into the silence before
  // The expected value takes the same trip through float as the speaker's output, because
  // truncation in to_i16() may not give back exactly 8,000.
  EXPECT_EQ((*out)[2 * 999], to_i16(from_i16(8'000)));
  // 4,800 samples at 48 kHz are 2,400 at 24 kHz; 1,000 were played.
  out = device->pull_output_i16(2'000);
  ASSERT_TRUE(out);
  const auto played = std::count_if(out->begin(), out->end(), [](std::int16_t s) { return s != 0; });
  // 1,400 of the 2,400 frames are left, each written to both channels; the remaining 600 frames of
  // the pull are silence.
  EXPECT_EQ(played, 2 * 1'400);
}

TEST(Speaker, StartFailuresCarryTheirTexts) {
  struct Case {
    std::shared_ptr<VirtualDevice> device;
    AudioError::Kind kind;
    std::string text;
  };
  // Builds a device from default options with one edit, so each case fails for a single reason.
  auto with = [](auto edit) {
    VirtualDevice::Options o;
    edit(o);
    return std::make_shared<VirtualDevice>(o);
  };
  const Case cases[] = {
      {nullptr, AudioError::Kind::NoSpeaker, "no speaker found"},
      {with([](auto& o) { o.output_config = std::unexpected(Error("no config")); }),
       AudioError::Kind::Device, "no config"},
      {with([](auto& o) { o.output_config = StreamConfig{48'000, 2, SampleFormat::U16}; }),
       AudioError::Kind::Device, "unsupported speaker format u16"},
      {with([](auto& o) { o.output_config = StreamConfig{48'000, 0, SampleFormat::F32}; }),
       AudioError::Kind::Device, "unsupported speaker configuration: 48000 Hz, 0 channels"},
      {with([](auto& o) { o.output_config = StreamConfig{0, 2, SampleFormat::F32}; }),
       AudioError::Kind::Device, "unsupported speaker configuration: 0 Hz, 2 channels"},
      {with([](auto& o) { o.play_error = Error("cannot play"); }), AudioError::Kind::Device,
       "cannot play"},
  };
  for (const auto& c : cases) {
    // Even a failure to begin playing must come back from start() itself, so a caller never holds
    // a handle to a stream that did not start.
    auto speaker = Speaker::start(std::make_shared<VirtualHost>(nullptr, c.device));
    ASSERT_FALSE(speaker) << c.text;
    EXPECT_EQ(speaker.error().kind(), c.kind);
    EXPECT_EQ(speaker.error().to_string(), c.text);
  }
}

TEST(Speaker, DroppedHandleClosesTheStream) {
  auto device = speaker_device({48'000, 1, SampleFormat::F32});
  {
    auto speaker = Speaker::start(std::make_shared<VirtualHost>(nullptr, device));
    ASSERT_TRUE(speaker);
    // 3,000 samples pass the start threshold, so a pull after the handle is gone can still return
    // the first sample.
    speaker->play(ramp(3'000));
    EXPECT_TRUE(device->output_playing());
  }
  // The queue lives on with the callback until the stream is closed.
  auto out = device->pull_output_f32(100);
  // The pull races with the closing of the stream, so no output is accepted too; if there is
  // output, it must be the queued samples.
  if (out) {
    EXPECT_EQ((*out)[0], from_i16(1));
  }
  // The stream may still be open when the handle's destructor returns, so this polls for the
  // close; the one-minute limit turns a stream that never closes into a failure instead of a hang.
  for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       (device->output_playing()) && std::chrono::steady_clock::now() < wait_end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(device->output_playing());
}

}  // namespace
}  // namespace tervalon::audio
