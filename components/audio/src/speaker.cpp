/*
 * Plays mono 16-bit samples on the default output device. Speaker::play() appends to a queue
 * shared with the stream's callback; SpeakerPipeline::on_request() drains it, resamples from
 * SAMPLE_RATE to the device rate and copies each sample to all channels. The queue's mutex guards
 * what the two sides share; started_, in_, out_ and resampled_ belong to the callback side and are
 * not locked. Dropping or overwriting a Speaker sets the stop flag given to the device thread.
 */
#include "tervalon/audio/speaker.h"

#include <algorithm>

#include <fmt/format.h>

#include "tervalon/audio/frame.h"
#include "tervalon/audio/samples.h"
#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"
#include "device_thread.h"

namespace tervalon::audio {

AudioResult<SpeakerPipeline> SpeakerPipeline::create(const StreamConfig& device,
                                                     std::shared_ptr<SampleQueue> queue) {
  if (device.format != SampleFormat::I16 && device.format != SampleFormat::F32) {
    return std::unexpected(AudioError::device(
        fmt::format("unsupported speaker format {}", sample_format_name(device.format))));
  }
  if (device.sample_rate == 0 || device.channels == 0) {
    return std::unexpected(AudioError::device(fmt::format(
        "unsupported speaker configuration: {} Hz, {} channels", device.sample_rate,
        device.channels)));
  }
  auto resampler = Resampler::create(SAMPLE_RATE, device.sample_rate);
  if (!resampler) return std::unexpected(resampler.error());
  return SpeakerPipeline(device.channels, *resampler, std::move(queue));
}

SpeakerPipeline::SpeakerPipeline(unsigned channels, Resampler resampler,
                                 std::shared_ptr<SampleQueue> q)
    : channels_(channels), resampler_(resampler), queue_(std::move(q)) {}

void SpeakerPipeline::on_request(OutputBuffer& out) {
  const std::size_t n = out.size() / channels_;
  // Leftovers stay in resampled_ for the next request: 960 queued samples become about 882 at
  // 44100 Hz, enough for two requests of 441 frames.
  while (resampled_.size() < n) {
    in_.clear();
    {
      // Held only while samples are copied out, so play() does not wait for the resampling.
      std::lock_guard lock(queue_->mutex);
      const std::size_t available = queue_->samples.size();
      // Running dry resets the gate: what is left in resampled_ plays out, silence follows, and
      // playback resumes once SPEAKER_START samples have gathered again. Without that, a slow
      // producer would be heard in fragments.
      if (started_ && available == 0) {
        started_ = false;
        break;
      }
      if (!started_ && available < SPEAKER_START) break;
      started_ = true;
      const std::size_t take = std::min(available, FRAME_SAMPLES);
      auto& q = queue_->samples;
      for (std::size_t i = 0; i < take; ++i) in_.push_back(from_i16(q[i]));
      q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(take));
    }
    out_.clear();
    resampler_.process(in_, out_);
    resampled_.insert(resampled_.end(), out_.begin(), out_.end());
  }
  for (std::size_t i = 0; i < n; ++i) {
    float s = 0.0f;
    if (!resampled_.empty()) {
      s = resampled_.front();
      resampled_.pop_front();
    }
    for (std::size_t c = 0; c < channels_; ++c) {
      if (out.format == SampleFormat::F32) {
        out.f32[i * channels_ + c] = s;
      } else {
        out.i16[i * channels_ + c] = to_i16(s);
      }
    }
  }
  // A buffer that is not a whole number of frames gets silence in its tail.
  for (std::size_t i = n * channels_; i < out.size(); ++i) {
    if (out.format == SampleFormat::F32) {
      out.f32[i] = 0.0f;
    } else {
      out.i16[i] = 0;
    }
  }
}

namespace {

AudioResult<std::unique_ptr<Stream>> open_speaker(AudioHost& host,
                                                  std::shared_ptr<SampleQueue> queue) {
  auto device = host.default_output_device();
  if (!device) return std::unexpected(AudioError::no_speaker());
  auto config = device->default_output_config();
  if (!config) return std::unexpected(dev(config.error()));
  auto pipeline = SpeakerPipeline::create(*config, std::move(queue));
  if (!pipeline) return std::unexpected(pipeline.error());
  log::get("audio")->info("speaker \"{}\": {} Hz, {} channels, {}", device->name(),
                          config->sample_rate, config->channels,
                          sample_format_name(config->format));
  // The callback holds a shared pointer to the pipeline, so its state lives as long as the
  // callback does.
  auto state = std::make_shared<SpeakerPipeline>(std::move(*pipeline));
  auto stream = device->build_output_stream(
      *config, [state](OutputBuffer& out) { state->on_request(out); },
      [](const Error& e) { log::get("audio")->warn("speaker error: {}", e.to_string()); });
  if (!stream) return std::unexpected(dev(stream.error()));
  if (auto played = (*stream)->play(); !played) return std::unexpected(dev(played.error()));
  return std::move(*stream);
}

}  // namespace

AudioResult<Speaker> Speaker::start(std::shared_ptr<AudioHost> host) {
  // The queue is shared so that the callback can still read it after the handle is gone.
  auto queue = std::make_shared<SampleQueue>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto failure = detail::run_device_thread(
      "tervalon-speaker", stop,
      [host = std::move(host), queue]() { return open_speaker(*host, queue); });
  if (failure) return std::unexpected(std::move(*failure));
  return Speaker(std::move(queue), std::move(stop));
}

Speaker& Speaker::operator=(Speaker&& other) noexcept {
  if (this != &other) {
    // The stream being replaced must be told to stop before its flag is let go; after that, this
    // handle could no longer reach it.
    if (stop_) stop_->store(true);
    queue_ = std::move(other.queue_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

Speaker::~Speaker() {
  // stop_ is null in a handle that has been moved from.
  if (stop_) stop_->store(true);
}

void Speaker::play(std::span<const std::int16_t> samples) {
  std::lock_guard lock(queue_->mutex);
  auto& q = queue_->samples;
  q.insert(q.end(), samples.begin(), samples.end());
  // On overflow the oldest samples go, which bounds the delay at SPEAKER_QUEUE_MAX samples.
  if (q.size() > SPEAKER_QUEUE_MAX) {
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(q.size() - SPEAKER_QUEUE_MAX));
  }
}

// Counts samples the callback has not taken yet; those already in resampled_ are not included, so
// 0 does not mean that all has been heard.
std::size_t Speaker::queued() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->samples.size();
}

}  // namespace tervalon::audio
