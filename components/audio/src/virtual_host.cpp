/*
 * Simulates an audio device in memory, with the caller in place of the hardware clock. Building a
 * stream makes a Slot shared by the device and the returned VirtualStream; pushing input, pulling
 * output or raising an error then runs the stream's callbacks on the calling thread. The device's
 * mutex_ guards which slots are current, and a slot's own mutex guards its callbacks and flags.
 * The device keeps a slot after its stream is destroyed, and the cleared callbacks make later
 * pushes return false and pulls return nullopt.
 */
#include "tervalon/audio/virtual_host.h"

#include <pthread.h>

#include <algorithm>

namespace tervalon::audio {

// One stream's callbacks. Its own mutex serialises callbacks against closing, so no callback
// runs once the stream's destructor has returned, as with a real device layer.
struct VirtualDevice::Slot {
  std::mutex mutex;
  StreamConfig config;
  InputCallback on_input;
  OutputCallback on_output;
  StreamErrorCallback on_error;
  bool playing = false;
  bool closed = false;
};

namespace {

class VirtualStream : public Stream {
 public:
  VirtualStream(std::shared_ptr<VirtualDevice::Slot> slot, std::optional<Error> play_error)
      : slot_(std::move(slot)), play_error_(std::move(play_error)) {}
  ~VirtualStream() override {
    // Waits for a callback in progress. A callback must therefore not destroy its own stream, as
    // its caller already holds this mutex.
    std::lock_guard lock(slot_->mutex);
    slot_->closed = true;
    slot_->playing = false;
    slot_->on_input = nullptr;
    slot_->on_output = nullptr;
    slot_->on_error = nullptr;
  }
  Status play() override {
    if (play_error_) return std::unexpected(*play_error_);
    std::lock_guard lock(slot_->mutex);
    slot_->playing = true;
    return {};
  }

 private:
  std::shared_ptr<VirtualDevice::Slot> slot_;
  std::optional<Error> play_error_;
};

std::string current_thread_name() {
  // Linux thread names hold at most 15 characters and a terminator. The zero fill gives an empty
  // string if the call fails.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

VirtualDevice::VirtualDevice(Options options) : options_(std::move(options)) {}

std::string VirtualDevice::name() const { return options_.name; }
Result<StreamConfig> VirtualDevice::default_input_config() { return options_.input_config; }
Result<StreamConfig> VirtualDevice::default_output_config() { return options_.output_config; }

Result<std::unique_ptr<Stream>> VirtualDevice::build_input_stream(const StreamConfig& config,
                                                                  InputCallback on_data,
                                                                  StreamErrorCallback on_error) {
  std::lock_guard lock(mutex_);
  // Recorded before the error check, so a failed build also leaves its thread's name.
  builder_thread_ = current_thread_name();
  if (options_.build_error) return std::unexpected(*options_.build_error);
  auto slot = std::make_shared<Slot>();
  slot->config = config;
  slot->on_input = std::move(on_data);
  slot->on_error = std::move(on_error);
  // Copied before slot is moved into the stream below. A newer stream replaces the older one here,
  // which then gets no more input.
  input_ = slot;
  return std::make_unique<VirtualStream>(std::move(slot), options_.play_error);
}

Result<std::unique_ptr<Stream>> VirtualDevice::build_output_stream(const StreamConfig& config,
                                                                   OutputCallback on_data,
                                                                   StreamErrorCallback on_error) {
  std::lock_guard lock(mutex_);
  builder_thread_ = current_thread_name();
  if (options_.build_error) return std::unexpected(*options_.build_error);
  auto slot = std::make_shared<Slot>();
  slot->config = config;
  slot->on_output = std::move(on_data);
  slot->on_error = std::move(on_error);
  output_ = slot;
  return std::make_unique<VirtualStream>(std::move(slot), options_.play_error);
}

namespace {
// Runs the input callback with the slot locked for the whole call, so a stream cannot close
// halfway. False means no stream was built, or it is not playing or already closed.
template <class T>
bool deliver(const std::shared_ptr<VirtualDevice::Slot>& slot, std::span<const T> samples) {
  if (!slot) return false;
  std::lock_guard lock(slot->mutex);
  if (!slot->playing || !slot->on_input) return false;
  // The format follows T rather than the stream's configuration, which lets a caller push a type
  // the stream did not ask for.
  InputBuffer block{slot->config.format, {}, {}, {}};
  if constexpr (std::is_same_v<T, std::int16_t>) {
    block.format = SampleFormat::I16;
    block.i16 = samples;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    block.format = SampleFormat::U16;
    block.u16 = samples;
  } else {
    block.format = SampleFormat::F32;
    block.f32 = samples;
  }
  slot->on_input(block);
  return true;
}
}  // namespace

bool VirtualDevice::push_input(std::span<const std::int16_t> samples) {
  std::shared_ptr<Slot> slot;
  {
    // Only the pointer is copied under mutex_, which is released before the callback runs, so a
    // long callback does not hold up the building of a new stream.
    std::lock_guard lock(mutex_);
    slot = input_;
  }
  return deliver(slot, samples);
}
bool VirtualDevice::push_input(std::span<const std::uint16_t> samples) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    slot = input_;
  }
  return deliver(slot, samples);
}
bool VirtualDevice::push_input(std::span<const float> samples) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    slot = input_;
  }
  return deliver(slot, samples);
}

std::optional<std::vector<float>> VirtualDevice::pull_output_f32(std::size_t frames) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    slot = output_;
  }
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  if (!slot->playing || !slot->on_output) return std::nullopt;
  // frames counts per channel: 480 frames on 2 channels give 960 values. out is a view, so the
  // callback writes into buf.
  std::vector<float> buf(frames * slot->config.channels);
  OutputBuffer out{SampleFormat::F32, {}, buf};
  slot->on_output(out);
  return buf;
}

std::optional<std::vector<std::int16_t>> VirtualDevice::pull_output_i16(std::size_t frames) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    slot = output_;
  }
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  if (!slot->playing || !slot->on_output) return std::nullopt;
  std::vector<std::int16_t> buf(frames * slot->config.channels);
  OutputBuffer out{SampleFormat::I16, buf, {}};
  slot->on_output(out);
  return buf;
}

void VirtualDevice::raise_error(const Error& e) {
  std::shared_ptr<Slot> slots[2];
  {
    std::lock_guard lock(mutex_);
    slots[0] = input_;
    slots[1] = output_;
  }
  for (auto& slot : slots) {
    if (!slot) continue;
    std::lock_guard lock(slot->mutex);
    // playing is not checked, so a stream that was built but not started hears of errors too; a
    // closed one has no callback left.
    if (slot->on_error) slot->on_error(e);
  }
}

bool VirtualDevice::input_playing() const {
  std::lock_guard lock(mutex_);
  if (!input_) return false;
  // mutex_ comes first, then the slot's mutex. Code that needs both must keep that order, or two
  // threads could deadlock.
  std::lock_guard slot_lock(input_->mutex);
  return input_->playing;
}

bool VirtualDevice::output_playing() const {
  std::lock_guard lock(mutex_);
  if (!output_) return false;
  std::lock_guard slot_lock(output_->mutex);
  return output_->playing;
}

std::string VirtualDevice::builder_thread_name() const {
  std::lock_guard lock(mutex_);
  return builder_thread_;
}

}  // namespace tervalon::audio
