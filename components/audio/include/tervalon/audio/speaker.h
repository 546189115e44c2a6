#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include "tervalon/audio/error.h"
#include "tervalon/audio/host.h"
#include "tervalon/audio/resampler.h"

namespace tervalon::audio {

// Bounds of the playback queue (48 kHz samples): at most 240 ms, playback starts at 60 ms.
inline constexpr std::size_t SPEAKER_QUEUE_MAX = 11'520;
inline constexpr std::size_t SPEAKER_START = 2'880;

// Samples waiting to be played, shared by the handle and the output callback.
struct SampleQueue {
  std::mutex mutex;
  std::deque<std::int16_t> samples;
};

// A running speaker. The thread "tervalon-speaker" owns the device stream; dropping the handle
// makes it close the stream within 50 ms.
class Speaker {
 public:
  static AudioResult<Speaker> start(std::shared_ptr<AudioHost> host);

  Speaker(Speaker&&) noexcept = default;
  Speaker& operator=(Speaker&&) noexcept;
  ~Speaker();

  // Queues samples (48 kHz mono); when more than 11,520 wait, the oldest are dropped.
  void play(std::span<const std::int16_t> samples);
  std::size_t queued() const;

 private:
  Speaker(std::shared_ptr<SampleQueue> queue, std::shared_ptr<std::atomic<bool>> stop)
      : queue_(std::move(queue)), stop_(std::move(stop)) {}
  std::shared_ptr<SampleQueue> queue_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// The output callback's state: a start threshold, a resampler to the device rate and the
// resampled samples not yet written.
class SpeakerPipeline {
 public:
  static AudioResult<SpeakerPipeline> create(const StreamConfig& device,
                                             std::shared_ptr<SampleQueue> queue);
  void on_request(OutputBuffer& out);

 private:
  SpeakerPipeline(unsigned channels, Resampler resampler, std::shared_ptr<SampleQueue> q);
  unsigned channels_;
  Resampler resampler_;
  std::shared_ptr<SampleQueue> queue_;
  std::deque<float> resampled_;
  std::vector<float> in_;
  std::vector<float> out_;
  bool started_ = false;
};

}  // namespace tervalon::audio
