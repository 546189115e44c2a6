/*
 * Implements the device layer on ALSA. The host holds two PCM names and opens one briefly when
 * asked for a default device; the device it returns keeps only the name and direction, and opens
 * the PCM again to read its configuration or to build a stream. A built stream owns its PCM and,
 * once played, a thread that waits for the device and moves audio period by period through a
 * callback, which views the raw byte buffer as typed samples. Build and play failures come back as
 * results, while errors of a running stream go to its error callback. The stream's destructor
 * stops and joins the thread before the PCM closes.
 */
#include "tervalon/audio/alsa_host.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <thread>
#include <vector>

#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"

namespace tervalon::audio {
namespace {

using Clock = std::chrono::steady_clock;

// ALSA prints its own complaints to stderr (a missing card, say); ours go to the log.
void alsa_message(const char* file, int line, const char* function, int err, const char* fmt,
                  ...) {
  // A longer message is cut to 511 characters and a terminating zero.
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  log::get("audio")->debug("alsa {}:{} {}: {}{}", file ? file : "?", line,
                           function ? function : "?", text,
                           err ? fmt::format(" ({})", snd_strerror(err)) : std::string());
}

// The handler is global to the process, so it is installed once, before the first PCM is opened;
// open_pcm and probe both call this ahead of snd_pcm_open.
void quiet_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(alsa_message); });
}

Error alsa_error(const std::string& what, int err) {
  return Error(fmt::format("{}: {}", what, snd_strerror(err)));
}

// Lets a unique_ptr own the PCM, so an early return on a failed configuration step closes the
// device.
struct PcmCloser {
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Mode 0 opens the PCM in blocking mode, which build uses for streams. default_config passes
// SND_PCM_NONBLOCK, so a busy device gives an error at once instead of holding up the caller.
Result<Pcm> open_pcm(const std::string& name, snd_pcm_stream_t dir, int mode = 0) {
  quiet_alsa();
  snd_pcm_t* p = nullptr;
  int err = snd_pcm_open(&p, name.c_str(), dir, mode);
  if (err < 0) {
    return fail(alsa_error(fmt::format("cannot open the sound device \"{}\"", name), err));
  }
  return Pcm(p);
}

struct FormatPair {
  snd_pcm_format_t alsa;
  SampleFormat ours;
};
// The order is the preference: default_config takes the first entry the device accepts, so a
// device with both S32 and FLOAT is used as F32. The 16-bit and wider ALSA names mean the CPU's
// own byte order, which is why the buffers can be read as plain C++ numbers without swapping.
constexpr FormatPair kFormats[] = {
    {SND_PCM_FORMAT_S16, SampleFormat::I16},   {SND_PCM_FORMAT_FLOAT, SampleFormat::F32},
    {SND_PCM_FORMAT_U16, SampleFormat::U16},   {SND_PCM_FORMAT_S32, SampleFormat::I32},
    {SND_PCM_FORMAT_U32, SampleFormat::U32},   {SND_PCM_FORMAT_S8, SampleFormat::I8},
    {SND_PCM_FORMAT_U8, SampleFormat::U8},     {SND_PCM_FORMAT_FLOAT64, SampleFormat::F64},
};

snd_pcm_format_t to_alsa(SampleFormat f) {
  for (const auto& p : kFormats) {
    if (p.ours == f) return p.alsa;
  }
  // ALSA refuses this value when build sets the format, so an unmapped format ends as a
  // configuration error.
  return SND_PCM_FORMAT_UNKNOWN;
}

// The configuration a device is used with: 48 kHz or the nearest rate it has, mono for capture
// and stereo for playback where it can, and the first of our preferred sample formats it takes
// (16-bit first, then float). Formats the callers cannot use are still reported, so the caller
// says which one it met.
Result<StreamConfig> default_config(const std::string& name, snd_pcm_stream_t dir) {
  // This PCM only answers questions: the parameters are never installed, and it closes when the
  // function returns, leaving the device free for build.
  auto pcm = open_pcm(name, dir, SND_PCM_NONBLOCK);
  if (!pcm) return fail(pcm.error());
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  // Fills hw with everything the device can do; the calls below test and narrow that set, so this
  // must come first.
  int err = snd_pcm_hw_params_any(pcm->get(), hw);
  if (err < 0) return fail(alsa_error("cannot read the sound device's configuration", err));
  std::optional<SampleFormat> format;
  for (const auto& p : kFormats) {
    if (snd_pcm_hw_params_test_format(pcm->get(), hw, p.alsa) == 0) {
      format = p.ours;
      break;
    }
  }
  if (!format) return fail("the sound device \"{}\" offers no usable sample format", name);
  unsigned rate = 48'000;
  int dirn = 0;
  // rate goes in as the wish and comes out as what the device gives. A device limited to 44.1 kHz
  // leaves 44,100 here, and the pipelines resample from that.
  err = snd_pcm_hw_params_set_rate_near(pcm->get(), hw, &rate, &dirn);
  if (err < 0) return fail(alsa_error("cannot choose a sample rate", err));
  unsigned channels = dir == SND_PCM_STREAM_CAPTURE ? 1 : 2;
  // Runs after the rate is fixed, so the count fits that rate. It may differ from the wish: a
  // microphone with only stereo capture turns 1 into 2, and the pipeline mixes it down.
  err = snd_pcm_hw_params_set_channels_near(pcm->get(), hw, &channels);
  if (err < 0) return fail(alsa_error("cannot choose a channel count", err));
  return StreamConfig{rate, static_cast<std::uint16_t>(channels), *format};
}

// Bytes of one sample in one channel; run multiplies it by the channel count to size its buffer.
// For I16 stereo a frame is 2 * 2 = 4 bytes, so a period of 480 frames needs 1,920.
std::size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::F64: return 8;
  }
  return 4;
}

// One running PCM and the thread that moves its periods.
class AlsaStream final : public Stream {
 public:
  using Move = std::function<void(std::vector<std::uint8_t>& period, snd_pcm_uframes_t frames)>;

  // period and buffer are the sizes ALSA settled on, in frames, not the ones build asked for.
  // Nothing runs until play.
  AlsaStream(Pcm pcm, StreamConfig config, snd_pcm_uframes_t period, snd_pcm_uframes_t buffer,
             bool capture, Move move, StreamErrorCallback on_error)
      : pcm_(std::move(pcm)), config_(config), period_(period), buffer_(buffer),
        capture_(capture), move_(std::move(move)), on_error_(std::move(on_error)) {}

  // The order matters: the thread uses the PCM, so it is joined before the PCM is dropped, and
  // pcm_ closes the handle afterwards when the members are destroyed. The join is also what
  // ensures that no callback runs once the destructor returns. Dropping discards sound still
  // queued instead of waiting for it to play out.
  ~AlsaStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pcm_) snd_pcm_drop(pcm_.get());
  }

  // A second call finds the thread present and does nothing. Preparing happens on the caller's
  // thread, so its failure is returned here and not through the error callback.
  Status play() override {
    if (thread_.joinable()) return {};
    int err = snd_pcm_prepare(pcm_.get());
    if (err < 0) return fail(alsa_error("cannot prepare the sound device", err));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(e.what());
    }
    return {};
  }

 private:
  // Loops until stop_ is set or recover gives up. Both callbacks run on this one thread, which is
  // how the stream keeps them from overlapping.
  void run() {
    thread::set_name(capture_ ? "tervalon-alsa-in" : "tervalon-alsa-out");
    const std::size_t frame_bytes = sample_bytes(config_.format) * config_.channels;
    std::vector<std::uint8_t> buf(period_ * frame_bytes);
    const auto start = Clock::now();
    std::uint64_t frames_done = 0;
    // How far the transferred sound may run ahead of the clock: the whole buffer plus one period.
    // At 48 kHz with a period of 480 and a buffer of 1,920 frames this is 2,400 frames, or 50 ms,
    // so the first filling of the buffer is not slowed down.
    const auto ahead_limit = std::chrono::microseconds(
        (buffer_ + period_) * 1'000'000ull / std::max(config_.sample_rate, 1u));
    // Capture has to be started by hand, since the wait below would otherwise see no data arrive.
    // Playback starts by itself when the writes reach the start threshold set in build.
    if (capture_) snd_pcm_start(pcm_.get());
    while (!stop_) {
      // Wait at most a period for the device, so a stop is seen quickly.
      int ready = snd_pcm_wait(pcm_.get(), 100);
      // The stop may have come during the wait; checking again avoids one more callback.
      if (stop_) break;
      if (ready < 0 && !recover(ready)) return;
      // Zero means the wait timed out with the device not ready; going round again rechecks stop_.
      if (ready == 0) continue;
      snd_pcm_sframes_t n;
      if (capture_) {
        n = snd_pcm_readi(pcm_.get(), buf.data(), period_);
        // A read may return fewer frames than a period, so the callback is told n and not period_;
        // the rest of buf still holds older data.
        if (n > 0) move_(buf, static_cast<snd_pcm_uframes_t>(n));
      } else {
        // The callback fills the whole period before the write, so the time it takes comes out of
        // what is still queued in the device.
        move_(buf, period_);
        n = snd_pcm_writei(pcm_.get(), buf.data(), period_);
      }
      if (n == -EAGAIN) continue;
      if (n < 0) {
        if (!recover(static_cast<int>(n))) return;
        continue;
      }
      // Counts frames the device really moved, so failed transfers do not push the pacing forward.
      frames_done += static_cast<std::uint64_t>(n);
      // Devices without a clock of their own (ALSA's null device, files) take data at once;
      // keep to real time so the callbacks run at the rate they would with a sound card.
      auto media = std::chrono::microseconds(frames_done * 1'000'000ull /
                                             std::max(config_.sample_rate, 1u));
      auto elapsed = Clock::now() - start;
      // With the 50 ms limit from above, 2,880 frames are 60 ms of sound; if the device took them
      // in 1 ms, the thread sleeps 60 - 1 - 50 = 9 ms.
      if (media - elapsed > ahead_limit) std::this_thread::sleep_for(media - elapsed - ahead_limit);
    }
  }

  // Over- and underruns are part of life (a late scheduler); anything else is reported and, if
  // the device cannot go on, ends the stream.
  bool recover(int err) {
    // EPIPE is an over- or underrun, ESTRPIPE a suspended device and EINTR an interrupted call.
    // When recovery works, these do not reach the error callback.
    if (err == -EPIPE || err == -ESTRPIPE || err == -EINTR) {
      if (snd_pcm_recover(pcm_.get(), err, 1) == 0) {
        // Recovery leaves the PCM prepared but not running. Capture needs a new start, while
        // playback restarts once enough has been written.
        if (capture_) snd_pcm_start(pcm_.get());
        return true;
      }
    }
    if (on_error_) on_error_(alsa_error("sound device error", err));
    if (snd_pcm_recover(pcm_.get(), err, 1) == 0) return true;
    // Unrecoverable (a USB headset pulled out): stop moving data; the handle still closes it.
    return false;
  }

  // Apart from stop_, these fields are set before the thread starts and are not reassigned while
  // it runs, so they need no lock.
  Pcm pcm_;
  StreamConfig config_;
  snd_pcm_uframes_t period_;
  snd_pcm_uframes_t buffer_;
  bool capture_;
  Move move_;
  StreamErrorCallback on_error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Opens and configures a PCM for exactly the given configuration and wraps it in a stream that is
// not yet playing. Each hardware step runs only if the one before succeeded, so err keeps the
// first failure for the single check at the end.
Result<std::unique_ptr<AlsaStream>> build(const std::string& name, snd_pcm_stream_t dir,
                                          const StreamConfig& config, AlsaStream::Move move,
                                          StreamErrorCallback on_error) {
  auto pcm = open_pcm(name, dir);
  if (!pcm) return fail(pcm.error());
  snd_pcm_t* p = pcm->get();
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(p, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(p, hw, to_alsa(config.format));
  if (err >= 0) err = snd_pcm_hw_params_set_channels(p, hw, config.channels);
  // Format, channels and rate are exact here, not nearest: the callbacks were set up for this
  // configuration, and another rate would play at the wrong speed.
  if (err >= 0) err = snd_pcm_hw_params_set_rate(p, hw, config.sample_rate, 0);
  // A period is 10 ms, but at least 32 frames, and the buffer is four periods: 480 and 1,920
  // frames at 48 kHz, 80 and 320 at 8 kHz.
  snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(config.sample_rate / 100, 32);
  snd_pcm_uframes_t buffer = period * 4;
  int dirn = 0;
  if (err >= 0) err = snd_pcm_hw_params_set_period_size_near(p, hw, &period, &dirn);
  if (err >= 0) err = snd_pcm_hw_params_set_buffer_size_near(p, hw, &buffer);
  if (err >= 0) err = snd_pcm_hw_params(p, hw);
  if (err < 0) return fail(alsa_error("cannot configure the sound device", err));
  // The device may have rounded both sizes, and the thread's buffer and pacing depend on the real
  // ones, so they are read back after the parameters are installed.
  snd_pcm_hw_params_get_period_size(hw, &period, &dirn);
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);

  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(p, sw);
  // Makes snd_pcm_wait report ready only when a full period can be read or written, so the loop
  // does not wake for scraps.
  snd_pcm_sw_params_set_avail_min(p, sw, period);
  // Playback starts once a little more than a period is queued.
  if (dir == SND_PCM_STREAM_PLAYBACK) snd_pcm_sw_params_set_start_threshold(p, sw, period);
  if ((err = snd_pcm_sw_params(p, sw)) < 0) {
    return fail(alsa_error("cannot configure the sound device", err));
  }
  // Ownership of the PCM passes to the stream here; p was only borrowed from it.
  return std::make_unique<AlsaStream>(std::move(*pcm), config, period, buffer,
                                      dir == SND_PCM_STREAM_CAPTURE, std::move(move),
                                      std::move(on_error));
}

// Holds no open handle, so a device object can be kept without blocking the sound card for others.
class AlsaDevice final : public Device {
 public:
  AlsaDevice(std::string name, snd_pcm_stream_t dir) : name_(std::move(name)), dir_(dir) {}

  std::string name() const override { return name_; }

  Result<StreamConfig> default_input_config() override {
    if (dir_ != SND_PCM_STREAM_CAPTURE) return fail("\"{}\" is not a capture device", name_);
    return default_config(name_, dir_);
  }
  Result<StreamConfig> default_output_config() override {
    if (dir_ != SND_PCM_STREAM_PLAYBACK) return fail("\"{}\" is not a playback device", name_);
    return default_config(name_, dir_);
  }

  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                     InputCallback on_data,
                                                     StreamErrorCallback on_error) override {
    if (config.format != SampleFormat::I16 && config.format != SampleFormat::U16 &&
        config.format != SampleFormat::F32) {
      return fail("unsupported capture format {}", sample_format_name(config.format));
    }
    const unsigned channels = config.channels;
    const SampleFormat format = config.format;
    // The lambda turns the stream's byte buffer into a typed view without copying. The view is
    // valid only during the callback, because the next period overwrites the same buffer.
    auto move = [on_data = std::move(on_data), channels, format](
                    std::vector<std::uint8_t>& buf, snd_pcm_uframes_t frames) {
      // Samples, not frames: 480 stereo frames give a span of 960.
      const std::size_t n = frames * channels;
      InputBuffer in{format, {}, {}, {}};
      if (format == SampleFormat::I16) {
        in.i16 = {reinterpret_cast<const std::int16_t*>(buf.data()), n};
      } else if (format == SampleFormat::U16) {
        in.u16 = {reinterpret_cast<const std::uint16_t*>(buf.data()), n};
      } else {
        in.f32 = {reinterpret_cast<const float*>(buf.data()), n};
      }
      on_data(in);
    };
    auto s = build(name_, SND_PCM_STREAM_CAPTURE, config, std::move(move), std::move(on_error));
    if (!s) return fail(s.error());
    return std::unique_ptr<Stream>(std::move(*s));
  }

  Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                      OutputCallback on_data,
                                                      StreamErrorCallback on_error) override {
    if (config.format != SampleFormat::I16 && config.format != SampleFormat::F32) {
      return fail("unsupported playback format {}", sample_format_name(config.format));
    }
    const unsigned channels = config.channels;
    const SampleFormat format = config.format;
    // The mirror image of capture: the callback writes through the span straight into the buffer
    // that run then hands to ALSA.
    auto move = [on_data = std::move(on_data), channels, format](
                    std::vector<std::uint8_t>& buf, snd_pcm_uframes_t frames) {
      const std::size_t n = frames * channels;
      OutputBuffer out{format, {}, {}};
      if (format == SampleFormat::I16) {
        out.i16 = {reinterpret_cast<std::int16_t*>(buf.data()), n};
      } else {
        out.f32 = {reinterpret_cast<float*>(buf.data()), n};
      }
      on_data(out);
    };
    auto s = build(name_, SND_PCM_STREAM_PLAYBACK, config, std::move(move), std::move(on_error));
    if (!s) return fail(s.error());
    return std::unique_ptr<Stream>(std::move(*s));
  }

 private:
  std::string name_;
  snd_pcm_stream_t dir_;
};

// Every request for a default device probes again, so one plugged in later is found by the next
// call.
class AlsaHost final : public AudioHost {
 public:
  AlsaHost(std::string capture, std::string playback)
      : capture_(std::move(capture)), playback_(std::move(playback)) {}

  std::shared_ptr<Device> default_input_device() override { return probe(capture_, SND_PCM_STREAM_CAPTURE); }
  std::shared_ptr<Device> default_output_device() override {
    return probe(playback_, SND_PCM_STREAM_PLAYBACK);
  }

 private:
  // A device exists when it opens; busy counts as existing (the error comes when it is used).
  static std::shared_ptr<Device> probe(const std::string& name, snd_pcm_stream_t dir) {
    quiet_alsa();
    snd_pcm_t* p = nullptr;
    int err = snd_pcm_open(&p, name.c_str(), dir, SND_PCM_NONBLOCK);
    if (err == 0) snd_pcm_close(p);
    if (err < 0 && err != -EBUSY) {
      log::get("audio")->info("no {} device \"{}\": {}",
                              dir == SND_PCM_STREAM_CAPTURE ? "capture" : "playback", name,
                              snd_strerror(err));
      return nullptr;
    }
    return std::make_shared<AlsaDevice>(name, dir);
  }

  std::string capture_;
  std::string playback_;
};

}  // namespace

// Only stores the names; no device is opened until one is asked for.
std::shared_ptr<AudioHost> alsa_host(std::string capture, std::string playback) {
  return std::make_shared<AlsaHost>(std::move(capture), std::move(playback));
}

std::shared_ptr<AudioHost> system_host() { return alsa_host(); }

}  // namespace tervalon::audio
