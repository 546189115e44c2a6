/*
 * Runs the microphone and speaker paths against the real ALSA library, using its "null" device so
 * that no sound card is needed. Tests that open that device skip themselves when it is
 * unavailable; the one for missing devices runs everywhere. Since audio moves in the background
 * here, the streaming tests poll with a time limit instead of expecting results at once.
 */
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tervalon/audio/alsa_host.h"
#include "tervalon/audio/mic.h"
#include "tervalon/audio/speaker.h"

namespace tervalon::audio {
namespace {

using namespace std::chrono_literals;

// ALSA's "null" device needs no sound card, only ALSA's configuration files.
bool have_null_device() {
  snd_pcm_t* p = nullptr;
  // Non-blocking, so the probe does not wait on a busy device.
  if (snd_pcm_open(&p, "null", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) != 0) return false;
  snd_pcm_close(p);
  return true;
}

// Must be a macro: GTEST_SKIP returns from the function it stands in, which has to be the test
// body.
#define REQUIRE_NULL_DEVICE()                                                            \
  if (!have_null_device())                                                               \
  GTEST_SKIP() << "this machine has no ALSA configuration (no \"null\" device to test on)"

TEST(AlsaHost, NullDeviceReportsAUsableConfiguration) {
  REQUIRE_NULL_DEVICE();
  auto host = alsa_host("null", "null");
  auto in = host->default_input_device();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->name(), "null");
  auto in_config = in->default_input_config();
  ASSERT_TRUE(in_config) << in_config.error().to_string();
  EXPECT_EQ(*in_config, (StreamConfig{48'000, 1, SampleFormat::I16}));
  auto out_config = host->default_output_device()->default_output_config();
  ASSERT_TRUE(out_config) << out_config.error().to_string();
  EXPECT_EQ(*out_config, (StreamConfig{48'000, 2, SampleFormat::I16}));
  // Capture and playback are not mixed up.
  EXPECT_FALSE(in->default_output_config());
}

TEST(AlsaHost, NullMicrophoneDeliversSilentFramesInRealTime) {
  REQUIRE_NULL_DEVICE();
  // Declared before mic, so both outlive the callback that refers to them.
  std::mutex mutex;
  std::vector<Frame> frames;
  auto mic = Mic::start(alsa_host("null", "null"), [&](Frame f) {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(f));
  });
  ASSERT_TRUE(mic) << mic.error().to_string();
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mutex);
      if (frames.size() >= 5) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(frames.size(), 5u);
    for (const Frame& f : frames) {
      ASSERT_EQ(f.size(), FRAME_SAMPLES);
      for (std::int16_t s : f) ASSERT_EQ(s, 0);
    }
    // A device without a clock must not be read as fast as the CPU allows: at 20 ms a frame,
    // the frames seen cannot exceed the time waited by much (the queue ahead is 50 ms).
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // The 10 extra frames cover queued audio and timing: after 100 ms, up to 100 / 20 + 10 = 15
    // frames pass.
    EXPECT_LE(frames.size(), static_cast<std::size_t>(ms / 20 + 10));
  }
  { Mic dropped = std::move(*mic); }
  std::size_t after_stop = 0;
  {
    std::lock_guard lock(mutex);
    after_stop = frames.size();
  }
  // Time for five more frames at 20 ms each, had delivery gone on.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(frames.size(), after_stop) << "frames after the handle was dropped";
}

TEST(AlsaHost, NullSpeakerPlaysOutTheQueue) {
  REQUIRE_NULL_DEVICE();
  auto speaker = Speaker::start(alsa_host("null", "null"));
  ASSERT_TRUE(speaker) << speaker.error().to_string();
  // 100 ms of a sawtooth peaking at 47 * 500 = 23500, inside the 16-bit range. It must hold at
  // least SPEAKER_START samples, or the pipeline would not start to drain the queue.
  std::vector<std::int16_t> tone(4800);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>((i % 48) * 500);
  speaker->play(tone);
  EXPECT_GT(speaker->queued(), 0u);
  // The minute is only a bound, so a stalled speaker fails the check below instead of hanging the
  // run.
  for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       (speaker->queued() > 0) && std::chrono::steady_clock::now() < wait_end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(speaker->queued(), 0u);
}

TEST(AlsaHost, MissingDevicesAreClearErrors) {
  // Relies on the machine having no sound card number 77.
  auto host = alsa_host("hw:77,0", "hw:77,0");
  EXPECT_FALSE(host->default_input_device());
  EXPECT_FALSE(host->default_output_device());
  auto mic = Mic::start(host, [](Frame) {});
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().to_string(), "no microphone found");
  auto speaker = Speaker::start(host);
  ASSERT_FALSE(speaker);
  EXPECT_EQ(speaker.error().to_string(), "no speaker found");
}

TEST(AlsaHost, UnusableStreamFormatIsRefused) {
  REQUIRE_NULL_DEVICE();
  auto device = alsa_host("null", "null")->default_input_device();
  ASSERT_TRUE(device);
  // Calls the device directly with a format its default configuration does not offer, so the
  // refusal tested is the device's own and not that of Mic.
  auto s = device->build_input_stream({48'000, 1, SampleFormat::F64}, [](const InputBuffer&) {},
                                      nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "unsupported capture format f64");
}

}  // namespace
}  // namespace tervalon::audio
