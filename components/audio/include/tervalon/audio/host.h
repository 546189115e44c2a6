#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tervalon/base/error.h"

namespace tervalon::audio {

// The audio device layer as the microphone and speaker use it: a host with a default input and
// output device, each with its default stream configuration, and callback-driven streams that
// run on the layer's own audio threads. The system layer (ALSA) and the virtual one for tests
// implement it.

enum class SampleFormat { I8, I16, I32, U8, U16, U32, F32, F64 };

std::string_view sample_format_name(SampleFormat f);

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// Interleaved samples of one format; only the span of the stream's own format is filled.
struct InputBuffer {
  SampleFormat format;
  std::span<const std::int16_t> i16;
  std::span<const std::uint16_t> u16;
  std::span<const float> f32;
};
struct OutputBuffer {
  SampleFormat format;
  std::span<std::int16_t> i16;
  std::span<float> f32;
  std::size_t size() const { return format == SampleFormat::I16 ? i16.size() : f32.size(); }
};

using InputCallback = std::function<void(const InputBuffer&)>;
using OutputCallback = std::function<void(OutputBuffer&)>;
using StreamErrorCallback = std::function<void(const Error&)>;

// A built stream. Its callbacks run on the layer's audio thread, never two at once. Destroying
// the stream closes it; once the destructor has returned, neither callback runs again.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string name() const = 0;
  virtual Result<StreamConfig> default_input_config() = 0;
  virtual Result<StreamConfig> default_output_config() = 0;
  // Streams with the layer's default buffer size. Input streams of I16, U16 and F32 and output
  // streams of I16 and F32 are what the callers build.
  virtual Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                             InputCallback on_data,
                                                             StreamErrorCallback on_error) = 0;
  virtual Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                              OutputCallback on_data,
                                                              StreamErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Null when the system has none.
  virtual std::shared_ptr<Device> default_input_device() = 0;
  virtual std::shared_ptr<Device> default_output_device() = 0;
};

}  // namespace tervalon::audio
