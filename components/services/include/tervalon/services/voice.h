#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tervalon/audio/frame.h"
#include "tervalon/audio/host.h"
#include "tervalon/audio/opus.h"
#include "tervalon/base/error.h"
#include "tervalon/base/async.h"
#include "tervalon/base/queue.h"
#include "tervalon/transport/stream.h"

// Two-way voice of a session: microphone frames go out as Opus in unreliable datagrams, received
// ones are played with loss concealment, and both directions can feed a local recording.
namespace tervalon::session {

// A running microphone capture; dropping it stops capture.
class MicHandle {
 public:
  virtual ~MicHandle() = default;
};

// An audio output: queues samples (48 kHz mono) and returns at once.
class PcmSink {
 public:
  virtual ~PcmSink() = default;
  virtual void play(std::span<const std::int16_t> samples) = 0;
};

// Called once per 20 ms frame on the device layer's audio thread; must return at once.
using MicFrameCallback = std::function<void(audio::Frame)>;

// The audio hardware as the voice channel uses it.
class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  virtual Result<std::unique_ptr<MicHandle>> mic(MicFrameCallback on_frame) = 0;
  virtual Result<std::unique_ptr<PcmSink>> speaker() = 0;
};

// The default microphone and speaker of an audio host: the system's, or one given (tests).
class SystemAudio final : public AudioDevices {
 public:
  SystemAudio();
  explicit SystemAudio(std::shared_ptr<audio::AudioHost> host) : host_(std::move(host)) {}
  Result<std::unique_ptr<MicHandle>> mic(MicFrameCallback on_frame) override;
  Result<std::unique_ptr<PcmSink>> speaker() override;

 private:
  std::shared_ptr<audio::AudioHost> host_;
};

// One frame for a recording: this side's microphone (from_mic) or the partner's voice.
struct TapFrame {
  bool from_mic = false;
  audio::Frame samples;
};

// The receiving end of a tap: a bounded queue, since a recording that falls behind must not make
// the voice channel hoard sound. Any thread may push; one consumer takes.
class TapQueue {
 public:
  // 2 s of both directions.
  static constexpr std::size_t kCapacity = 200;

  explicit TapQueue(std::size_t capacity = kCapacity) : frames_(capacity) {}
  // False when full (the frame is dropped).
  bool push(TapFrame frame) {
    if (frames_.push(std::move(frame))) return true;
    ++dropped_;
    return false;
  }
  std::optional<TapFrame> try_pop() { return frames_.try_pop(); }
  std::size_t dropped() const { return dropped_.load(); }

 private:
  Queue<TapFrame> frames_;
  std::atomic<std::size_t> dropped_{0};
};

// Where the voice channel hands both directions of its sound to a running local recording. Copies
// share one slot; it is empty while nothing records.
class AudioTap {
 public:
  AudioTap() : slot_(std::make_shared<Slot>()) {}

  void attach(std::shared_ptr<TapQueue> queue) const;
  void detach() const;
  // Empties the slot only while it still holds `queue` (a newer recording may have replaced it).
  void detach(const std::shared_ptr<TapQueue>& queue) const;
  bool attached() const;
  void send(bool from_mic, const audio::Frame& samples) const;
  bool same(const AudioTap& other) const { return slot_ == other.slot_; }

 private:
  struct Slot {
    std::mutex mu;
    std::shared_ptr<TapQueue> queue;
  };
  std::shared_ptr<Slot> slot_;
};

// The 'A' datagram: the letter, a big-endian sequence number, one Opus packet of one 20 ms frame.
inline constexpr std::uint8_t kVoiceDatagramTag = 0x41;
std::vector<std::uint8_t> voice_datagram(std::uint16_t sequence,
                                         std::span<const std::uint8_t> opus_packet);

// The receiving side's state: decoder, next expected sequence number, concealment of gaps.
class VoiceReceiver {
 public:
  // Gaps are concealed with at most this many frames.
  static constexpr unsigned kMaxConcealment = 3;

  explicit VoiceReceiver(audio::Decoder decoder) : decoder_(std::move(decoder)) {}

  // The frames one datagram gives, in playing order (concealment first); empty when it is
  // ignored (malformed, not 20 ms, late, repeated, undecodable).
  std::vector<audio::Frame> on_datagram(std::span<const std::uint8_t> datagram);
  std::optional<std::uint16_t> next_expected() const { return next_; }

 private:
  audio::Decoder decoder_;
  std::optional<std::uint16_t> next_;
};

class Voice : public std::enable_shared_from_this<Voice> {
 public:
  // Microphone frames waiting for the encoder; more are dropped (the audio thread never waits).
  static constexpr std::size_t kMicQueueFrames = 8;

  // A voice channel with its own empty tap.
  static std::shared_ptr<Voice> create(std::shared_ptr<transport::Connection> connection,
                                       std::shared_ptr<AudioDevices> devices, Runtime runtime);
  // Starts the receive task, which keeps the channel alive until the connection ends.
  static std::shared_ptr<Voice> create_with_tap(std::shared_ptr<transport::Connection> connection,
                                                std::shared_ptr<AudioDevices> devices,
                                                AudioTap tap, Runtime runtime);
  ~Voice();

  // Switches this side's microphone; an error text when it cannot be switched on.
  Status set_mic(bool on);
  bool mic_on() const;

  // What the partner last said about its microphone (the session engine reports it).
  void set_partner_mic(bool on) { partner_mic_.store(on); }
  bool partner_mic_on() const { return partner_mic_.load(); }

  const AudioTap& tap() const { return tap_; }
  bool speaker_failed() const { return speaker_failed_.load(); }

  struct Capture;

 private:
  Voice(std::shared_ptr<transport::Connection> connection, std::shared_ptr<AudioDevices> devices,
        AudioTap tap, Runtime runtime);
  // Holds `self` until the connection ends.
  static Task<void> receive(std::shared_ptr<Voice> self);

  std::shared_ptr<transport::Connection> connection_;
  std::shared_ptr<AudioDevices> devices_;
  std::shared_ptr<std::atomic<std::uint16_t>> sequence_;
  AudioTap tap_;
  Runtime runtime_;
  mutable std::mutex mic_mu_;
  std::unique_ptr<Capture> mic_;
  std::atomic<bool> speaker_failed_{false};
  std::atomic<bool> partner_mic_{false};
};

}  // namespace tervalon::session
