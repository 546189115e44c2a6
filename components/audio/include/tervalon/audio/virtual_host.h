#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tervalon/audio/host.h"

namespace tervalon::audio {

// An in-process audio host for tests and for runs without sound hardware. Its devices deliver
// what the test pushes and hand out what the test pulls, calling the stream's callbacks on the
// caller's thread, the way a real layer calls them on its audio thread.
class VirtualDevice : public Device, public std::enable_shared_from_this<VirtualDevice> {
 public:
  struct Options {
    std::string name = "virtual";
    Result<StreamConfig> input_config = StreamConfig{48'000, 1, SampleFormat::F32};
    Result<StreamConfig> output_config = StreamConfig{48'000, 1, SampleFormat::F32};
    std::optional<Error> build_error;  // build_*_stream fails with it
    std::optional<Error> play_error;   // play fails with it
  };
  explicit VirtualDevice(Options options);

  std::string name() const override;
  Result<StreamConfig> default_input_config() override;
  Result<StreamConfig> default_output_config() override;
  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                     InputCallback on_data,
                                                     StreamErrorCallback on_error) override;
  Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                      OutputCallback on_data,
                                                      StreamErrorCallback on_error) override;

  // Delivers one block of interleaved input to the playing input stream; false when none plays.
  bool push_input(std::span<const std::int16_t> samples);
  bool push_input(std::span<const std::uint16_t> samples);
  bool push_input(std::span<const float> samples);
  // Asks the playing output stream for `frames` frames; nothing when none plays.
  std::optional<std::vector<float>> pull_output_f32(std::size_t frames);
  std::optional<std::vector<std::int16_t>> pull_output_i16(std::size_t frames);
  // Reports a running-stream error to every open stream's error callback.
  void raise_error(const Error& e);

  bool input_playing() const;
  bool output_playing() const;
  // The name of the thread that built the last stream.
  std::string builder_thread_name() const;

  struct Slot;

 private:
  Options options_;
  mutable std::mutex mutex_;
  std::shared_ptr<Slot> input_;
  std::shared_ptr<Slot> output_;
  std::string builder_thread_;
};

class VirtualHost : public AudioHost {
 public:
  VirtualHost(std::shared_ptr<VirtualDevice> input, std::shared_ptr<VirtualDevice> output)
      : input_(std::move(input)), output_(std::move(output)) {}
  std::shared_ptr<Device> default_input_device() override { return input_; }
  std::shared_ptr<Device> default_output_device() override { return output_; }

 private:
  std::shared_ptr<VirtualDevice> input_;
  std::shared_ptr<VirtualDevice> output_;
};

}  // namespace tervalon::audio
