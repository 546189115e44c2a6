/*
 * Runs the microphone from device to 960-sample frames. Starting it launches a device thread that
 * opens the default input, builds the pipeline from the device's configuration and plays the
 * stream; each block then passes through conversion to float, downmixing, resampling to 48 kHz and
 * cutting into frames. The handle and the stream's callback share one delivery object, whose flag
 * ends both the delivery and the thread.
 */
#include "tervalon/audio/mic.h"

#include <mutex>

#include <fmt/format.h>

#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"
#include "device_thread.h"
#include "tervalon/audio/samples.h"

namespace tervalon::audio {

// Accepts just the formats on_block can convert. Zero channels are refused because downmix divides
// by the count, and a zero rate has no resampling step.
AudioResult<MicPipeline> MicPipeline::create(const StreamConfig& device, FrameCallback on_frame) {
  switch (device.format) {
    case SampleFormat::I16:
    case SampleFormat::U16:
    case SampleFormat::F32:
      break;
    default:
      return std::unexpected(AudioError::device(
          fmt::format("unsupported microphone format {}", sample_format_name(device.format))));
  }
  if (device.sample_rate == 0 || device.channels == 0) {
    return std::unexpected(AudioError::device(fmt::format(
        "unsupported microphone configuration: {} Hz, {} channels", device.sample_rate,
        device.channels)));
  }
  auto resampler = Resampler::create(device.sample_rate, SAMPLE_RATE);
  if (!resampler) return std::unexpected(resampler.error());
  return MicPipeline(device.channels, *resampler, std::move(on_frame));
}

MicPipeline::MicPipeline(unsigned channels, Resampler resampler, FrameCallback on_frame)
    : channels_(channels), resampler_(resampler), on_frame_(std::move(on_frame)) {}

// Clearing the work vectors keeps their capacity, so blocks of a steady size soon stop allocating
// on the audio thread. pending_ is not cleared: it carries the incomplete frame to the next block.
void MicPipeline::on_block(const InputBuffer& block) {
  converted_.clear();
  switch (block.format) {
    case SampleFormat::I16:
      for (auto s : block.i16) converted_.push_back(from_i16(s));
      break;
    case SampleFormat::U16:
      for (auto s : block.u16) converted_.push_back(from_u16(s));
      break;
    case SampleFormat::F32:
      converted_.assign(block.f32.begin(), block.f32.end());
      break;
    default:
      return;
  }
  mono_.clear();
  downmix(converted_, channels_, mono_);
  resampled_.clear();
  resampler_.process(mono_, resampled_);
  for (float s : resampled_) pending_.push_back(to_i16(s));
  // Counts the samples already handed out. If each block resamples to 700 samples, the first
  // delivers nothing and the second makes 1,400, which gives one frame and leaves 440 pending.
  // Erasing once after the loop moves the remainder only once.
  std::size_t taken = 0;
  while (pending_.size() - taken >= FRAME_SAMPLES) {
    Frame frame(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                pending_.begin() + static_cast<std::ptrdiff_t>(taken + FRAME_SAMPLES));
    taken += FRAME_SAMPLES;
    on_frame_(std::move(frame));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
}

namespace detail {

// Shared by the handle and the stream's callback. A delivery holds `busy`, so a handle being
// dropped waits for a frame in flight; recursive, so a callback that drops it does not deadlock.
struct MicDelivery {
  std::atomic<bool> stop{false};
  std::recursive_mutex busy;

  // The flag is set before the lock is taken, so a callback that gets the lock later sees it and
  // returns. Once this returns, no other thread is delivering a frame.
  void end() {
    stop.store(true);
    std::lock_guard wait(busy);
  }
};

}  // namespace detail

namespace {

// Everything the data callback touches, owned by the callback itself: the stream may call it
// after the handle is gone, until the thread has closed the stream.
struct MicCallbackState {
  std::shared_ptr<detail::MicDelivery> delivery;
  MicPipeline pipeline;
};

// Runs on the device thread. The pipeline is created before the stream, so an unsupported
// configuration fails without building one, and a stream that fails to play is closed on return.
AudioResult<std::unique_ptr<Stream>> open_mic(AudioHost& host, FrameCallback on_frame,
                                              std::shared_ptr<detail::MicDelivery> delivery) {
  auto device = host.default_input_device();
  if (!device) return std::unexpected(AudioError::no_microphone());
  auto config = device->default_input_config();
  if (!config) return std::unexpected(dev(config.error()));
  auto pipeline = MicPipeline::create(*config, std::move(on_frame));
  if (!pipeline) return std::unexpected(pipeline.error());
  log::get("audio")->info("microphone \"{}\": {} Hz, {} channels, {}", device->name(),
                          config->sample_rate, config->channels,
                          sample_format_name(config->format));
  // Shared, because std::function may be copied and all copies must work on the same pipeline and
  // its pending samples.
  auto state = std::make_shared<MicCallbackState>(
      MicCallbackState{std::move(delivery), std::move(*pipeline)});
  auto stream = device->build_input_stream(
      *config,
      [state](const InputBuffer& block) {
        // A handle dropped a moment ago means nobody wants these frames any more.
        std::lock_guard delivering(state->delivery->busy);
        // A relaxed load is enough: a callback that takes the mutex after end has released it sees
        // the flag through the mutex, and one that took it earlier is waited for.
        if (state->delivery->stop.load(std::memory_order_relaxed)) return;
        state->pipeline.on_block(block);
      },
      [](const Error& e) { log::get("audio")->warn("microphone error: {}", e.to_string()); });
  if (!stream) return std::unexpected(dev(stream.error()));
  if (auto played = (*stream)->play(); !played) return std::unexpected(dev(played.error()));
  return std::move(*stream);
}

}  // namespace

AudioResult<Mic> Mic::start(std::shared_ptr<AudioHost> host, FrameCallback on_frame) {
  auto delivery = std::make_shared<detail::MicDelivery>();
  // The device thread sees only the flag, which lives as long as the delivery does.
  std::shared_ptr<std::atomic<bool>> stop(delivery, &delivery->stop);
  // The lambda keeps the host alive for as long as the device thread runs.
  auto failure = detail::run_device_thread(
      "tervalon-mic", stop,
      [host = std::move(host), on_frame = std::move(on_frame), delivery]() mutable {
        return open_mic(*host, std::move(on_frame), delivery);
      });
  if (failure) return std::unexpected(std::move(*failure));
  return Mic(std::move(delivery));
}

// The old microphone is ended first; if its delivery were merely replaced, nothing could set its
// flag and its thread would keep the stream open.
Mic& Mic::operator=(Mic&& other) noexcept {
  if (this != &other) {
    if (delivery_) delivery_->end();
    delivery_ = std::move(other.delivery_);
  }
  return *this;
}

Mic::~Mic() {
  // A moved-from handle has no delivery and ends nothing.
  if (delivery_) delivery_->end();
}

}  // namespace tervalon::audio
