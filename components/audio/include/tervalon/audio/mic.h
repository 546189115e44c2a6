#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "tervalon/audio/error.h"
#include "tervalon/audio/frame.h"
#include "tervalon/audio/host.h"
#include "tervalon/audio/resampler.h"

namespace tervalon::audio {

// Called once per complete 960-sample frame on the device layer's audio thread; must return
// quickly.
using FrameCallback = std::function<void(Frame)>;

namespace detail {
struct MicDelivery;
}

// A running microphone. The thread "tervalon-mic" owns the device stream; dropping the handle
// stops delivery at once (it waits for a frame being delivered) and the thread closes the stream
// within 50 ms.
class Mic {
 public:
  // Starts the thread and waits, without a time limit, for the stream to play or fail.
  static AudioResult<Mic> start(std::shared_ptr<AudioHost> host, FrameCallback on_frame);

  Mic(Mic&&) noexcept = default;
  Mic& operator=(Mic&&) noexcept;
  ~Mic();

 private:
  explicit Mic(std::shared_ptr<detail::MicDelivery> delivery) : delivery_(std::move(delivery)) {}
  std::shared_ptr<detail::MicDelivery> delivery_;
};

// The data path of a microphone stream, kept apart from the thread so it can be tested on its
// own: any supported block in, 960-sample frames out.
class MicPipeline {
 public:
  static AudioResult<MicPipeline> create(const StreamConfig& device, FrameCallback on_frame);
  void on_block(const InputBuffer& block);

 private:
  MicPipeline(unsigned channels, Resampler resampler, FrameCallback on_frame);
  unsigned channels_;
  Resampler resampler_;
  FrameCallback on_frame_;
  std::vector<float> converted_;
  std::vector<float> mono_;
  std::vector<float> resampled_;
  Frame pending_;
};

}  // namespace tervalon::audio
