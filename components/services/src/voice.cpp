/*
 * Carries voice both ways as Opus packets in connection datagrams. Outgoing frames go from the
 * device callback through a MicRing to a worker thread, which encodes and numbers them and posts
 * the send to the executor. Incoming datagrams are read by one coroutine per Voice; VoiceReceiver
 * checks their order, fills gaps and hands back frames for the speaker. Both directions also offer
 * their plain samples to an AudioTap, where a recording can attach a queue. The sequence counter
 * belongs to the Voice and is shared with each capture's worker.
 */
#include "tervalon/services/voice.h"

#include <array>
#include <semaphore>
#include <thread>

#include <opus/opus.h>

#include "tervalon/audio/mic.h"
#include "tervalon/audio/speaker.h"
#include "tervalon/base/bytes.h"
#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"

#if __has_include("tervalon/audio/alsa_host.h")
#include "tervalon/audio/alsa_host.h"
#define TERVALON_SYSTEM_AUDIO 1
#endif

namespace tervalon::session {

namespace {

constexpr std::int32_t kVoiceBitrate = 24'000;

class SystemMic final : public MicHandle {
 public:
  explicit SystemMic(audio::Mic mic) : mic_(std::move(mic)) {}

 private:
  audio::Mic mic_;
};

class SystemSpeaker final : public PcmSink {
 public:
  explicit SystemSpeaker(audio::Speaker speaker) : speaker_(std::move(speaker)) {}
  void play(std::span<const std::int16_t> samples) override { speaker_.play(samples); }

 private:
  audio::Speaker speaker_;
};

// Microphone frames between the audio thread and the encoder. Single producer (the device
// layer never runs two callbacks at once), single consumer; the producer side neither locks nor
// allocates nor waits.
struct MicRing {
  std::array<audio::Frame, Voice::kMicQueueFrames> slots;
  std::atomic<std::size_t> head{0};  // frames written
  std::atomic<std::size_t> tail{0};  // frames taken
  std::counting_semaphore<1 << 20> ready{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> dropped{0};

  // head and tail only grow, and the modulo picks the slot, so head minus tail is the fill level.
  // When full, the new frame is dropped and counted. The acquire on tail pairs with the release in
  // pop(), so a slot is reused only after its old frame was moved out; the release on head
  // publishes the new one.
  void push(audio::Frame frame) {
    const auto h = head.load(std::memory_order_relaxed);
    if (h - tail.load(std::memory_order_acquire) >= slots.size()) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    slots[h % slots.size()] = std::move(frame);
    head.store(h + 1, std::memory_order_release);
    ready.release();
  }

  std::optional<audio::Frame> pop() {
    const auto t = tail.load(std::memory_order_relaxed);
    if (t == head.load(std::memory_order_acquire)) return std::nullopt;
    audio::Frame f = std::move(slots[t % slots.size()]);
    // Leaves an empty frame behind, so the producer's next move into this slot finds no old
    // samples to release.
    slots[t % slots.size()] = audio::Frame{};
    tail.store(t + 1, std::memory_order_release);
    return f;
  }
};

}  // namespace

#ifdef TERVALON_SYSTEM_AUDIO
SystemAudio::SystemAudio() : host_(audio::system_host()) {}
#else
// Leaves host_ empty when the ALSA header is absent; mic() and speaker() then fail with a message.
SystemAudio::SystemAudio() = default;
#endif

Result<std::unique_ptr<MicHandle>> SystemAudio::mic(MicFrameCallback on_frame) {
  if (!host_) return fail("no sound devices in this build");
  auto mic = audio::Mic::start(host_, std::move(on_frame));
  if (!mic) return fail("{}", mic.error().to_string());
  return std::make_unique<SystemMic>(std::move(*mic));
}

Result<std::unique_ptr<PcmSink>> SystemAudio::speaker() {
  if (!host_) return fail("no sound devices in this build");
  auto speaker = audio::Speaker::start(host_);
  if (!speaker) return fail("{}", speaker.error().to_string());
  return std::make_unique<SystemSpeaker>(std::move(*speaker));
}

// Replaces whatever queue was attached before. The method can be const because the queue sits
// behind slot_, not in the tap itself.
void AudioTap::attach(std::shared_ptr<TapQueue> queue) const {
  std::lock_guard lock(slot_->mu);
  slot_->queue = std::move(queue);
}

void AudioTap::detach() const {
  std::lock_guard lock(slot_->mu);
  slot_->queue.reset();
}

// Removes the queue only if it is still the attached one, so a finished user cannot unhook its
// successor.
void AudioTap::detach(const std::shared_ptr<TapQueue>& queue) const {
  std::lock_guard lock(slot_->mu);
  if (slot_->queue == queue) slot_->queue.reset();
}

bool AudioTap::attached() const {
  std::lock_guard lock(slot_->mu);
  return slot_->queue != nullptr;
}

// The lock covers just the pointer copy; the push runs outside it, on a queue kept alive by the
// local share.
void AudioTap::send(bool from_mic, const audio::Frame& samples) const {
  std::shared_ptr<TapQueue> queue;
  {
    std::lock_guard lock(slot_->mu);
    queue = slot_->queue;
  }
  if (queue) queue->push(TapFrame{from_mic, samples});
}

// Layout is one tag byte, the sequence number in big-endian order, then the packet. Sequence 258
// becomes the bytes 1 and 2, and a 60-byte packet gives a 63-byte datagram.
std::vector<std::uint8_t> voice_datagram(std::uint16_t sequence,
                                         std::span<const std::uint8_t> opus_packet) {
  std::vector<std::uint8_t> d;
  d.reserve(3 + opus_packet.size());
  d.push_back(kVoiceDatagramTag);
  bytes::append_be(d, sequence);
  d.insert(d.end(), opus_packet.begin(), opus_packet.end());
  return d;
}

std::vector<audio::Frame> VoiceReceiver::on_datagram(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 3 || datagram[0] != kVoiceDatagramTag) return {};
  const auto s = bytes::load_be<std::uint16_t>(datagram.data() + 1);
  // A malformed packet makes opus_packet_get_nb_samples return a negative code, so the one
  // comparison below turns away both bad data and wrong lengths.
  const auto packet = datagram.subspan(3);
  // Only 20 ms packets: a longer one would make the decoder invent or skip up to 120 ms.
  if (packet.empty() ||
      opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()),
                                 static_cast<opus_int32>(audio::SAMPLE_RATE)) !=
          static_cast<int>(audio::FRAME_SAMPLES))
    return {};

  std::vector<audio::Frame> frames;
  if (next_) {
    // The 16-bit subtraction survives wraparound: expecting 65535 and getting 1 gives a gap of 2.
    // A late packet looks like a huge gap: expecting 10 and getting 9 gives 65535, which is
    // refused.
    const auto gap = static_cast<std::uint16_t>(s - *next_);
    if (gap > 32'768) return {};  // late or repeated
    const unsigned n = std::min<unsigned>(gap, kMaxConcealment);
    // With a gap of 2 within the limit, the first missing frame is concealed and the second
    // recovered. A gap above kMaxConcealment gets that many concealed frames, and the rest of it
    // is skipped.
    for (unsigned i = 0; i < n; ++i) {
      // The frame right before this packet can be rebuilt from the packet's FEC data.
      auto f = (i + 1 == n && gap <= kMaxConcealment) ? decoder_.recover(packet) : decoder_.conceal();
      if (!f.empty()) frames.push_back(std::move(f));
    }
  }
  // Advanced before decoding, so a packet that fails to decode is not counted as missing when the
  // next one comes.
  next_ = static_cast<std::uint16_t>(s + 1);
  auto decoded = decoder_.decode(packet);
  if (!decoded || decoded->size() != audio::FRAME_SAMPLES) return {};
  frames.push_back(std::move(*decoded));
  return frames;
}

// One microphone capture: the device handle, the ring it fills and the thread that encodes and
// sends.
struct Voice::Capture {
  std::shared_ptr<MicRing> ring;
  std::unique_ptr<MicHandle> mic;
  std::thread worker;

  // The order matters: the device stops first, then stop is set, and the extra release wakes a
  // worker that may be blocked in acquire(). Without that release the join could wait forever.
  // Frames still in the ring are discarded.
  ~Capture() {
    mic.reset();  // no more frames
    ring->stop.store(true);
    ring->ready.release();
    if (worker.joinable()) worker.join();
  }
};

std::shared_ptr<Voice> Voice::create(std::shared_ptr<transport::Connection> connection,
                                     std::shared_ptr<AudioDevices> devices, Runtime runtime) {
  return create_with_tap(std::move(connection), std::move(devices), AudioTap{},
                         std::move(runtime));
}

std::shared_ptr<Voice> Voice::create_with_tap(std::shared_ptr<transport::Connection> connection,
                                              std::shared_ptr<AudioDevices> devices, AudioTap tap,
                                              Runtime runtime) {
  std::shared_ptr<Voice> v(
      new Voice(std::move(connection), std::move(devices), std::move(tap), runtime));
  // The coroutine holds its own share of the Voice, which therefore lives at least until
  // recv_datagram fails.
  asio::co_spawn(runtime.executor, receive(v), asio::detached);
  return v;
}

Voice::Voice(std::shared_ptr<transport::Connection> connection,
             std::shared_ptr<AudioDevices> devices, AudioTap tap, Runtime runtime)
    : connection_(std::move(connection)),
      devices_(std::move(devices)),
      sequence_(std::make_shared<std::atomic<std::uint16_t>>(0)),
      tap_(std::move(tap)),
      runtime_(std::move(runtime)) {}

// Destroying mic_ ends a running capture and joins its worker.
Voice::~Voice() = default;

bool Voice::mic_on() const {
  std::lock_guard lock(mic_mu_);
  return mic_ != nullptr;
}

// Switching to the state already in force does nothing. Switching off waits for the worker with
// mic_mu_ held, which cannot deadlock because the worker does not take that mutex.
Status Voice::set_mic(bool on) {
  std::lock_guard lock(mic_mu_);
  if (!on) {
    mic_.reset();
    return {};
  }
  if (mic_) return {};
  // Created before the device is opened, so an encoder failure never starts the microphone.
  auto encoder = audio::Encoder::create(kVoiceBitrate);
  if (!encoder) return fail("{}", encoder.error().to_string());

  auto ring = std::make_shared<MicRing>();
  auto mic = devices_->mic([ring](audio::Frame frame) { ring->push(std::move(frame)); });
  if (!mic) return std::unexpected(mic.error());

  auto capture = std::make_unique<Capture>();
  // Set before the thread is spawned: if that throws, ~Capture runs and dereferences ring.
  capture->ring = ring;
  capture->mic = std::move(*mic);
  try {
    capture->worker = std::thread(
        [ring, encoder = std::move(*encoder), connection = connection_, sequence = sequence_,
         tap = tap_, executor = runtime_.executor]() mutable {
          thread::set_name("tervalon-voice");
          for (;;) {
            // One wake may drain several frames, so a later one can find the ring empty and just
            // waits again.
            ring->ready.acquire();
            if (ring->stop.load()) return;
            while (auto frame = ring->pop()) {
              if (frame->size() != audio::FRAME_SAMPLES) continue;  // only whole 20 ms frames
              if (auto packet = encoder.encode(*frame)) {
                // A number is used up only by an encoded packet, so an encoder failure leaves no
                // gap for the receiver. The counter also survives switching the microphone off and
                // on: restarting at 0 after 500 packets would give a gap of 65036, and the
                // receiver would refuse the packets as late.
                const auto n = sequence->fetch_add(1);
                asio::post(executor, [connection, d = voice_datagram(n, *packet)] {
                  (void)connection->send_datagram(d);  // a lost datagram is concealed there
                });
              }
              // The tap gets the frame even when encoding failed.
              tap.send(true, *frame);
            }
          }
        });
  } catch (const std::system_error& e) {
    return fail("spawn voice thread: {}", e.what());
  }
  mic_ = std::move(capture);
  return {};
}

// Ends when the connection stops delivering datagrams, or at once if no decoder can be made.
Task<void> Voice::receive(std::shared_ptr<Voice> self) {
  auto decoder = audio::Decoder::create();
  if (!decoder) {
    log::get("voice")->warn("voice decoder: {}", decoder.error().to_string());
    co_return;
  }
  VoiceReceiver receiver(std::move(*decoder));
  std::unique_ptr<PcmSink> speaker;
  for (;;) {
    auto datagram = co_await self->connection_->recv_datagram();
    if (!datagram) break;
    auto frames = receiver.on_datagram(*datagram);
    if (frames.empty()) continue;
    // The speaker is opened on the first playable frames, not at creation. One failure sets
    // speaker_failed_ and no further attempt is made, while the tap keeps receiving frames.
    if (!speaker && !self->speaker_failed_.load()) {
      // g++ 12 mishandles temporaries inside co_await expressions: keep each await on its own.
      std::optional<Result<std::unique_ptr<PcmSink>>> opened;
      if (self->runtime_.blocking) {
        AudioDevices* devices = self->devices_.get();  // alive: `self` holds this Voice
        auto open = [devices] { return devices->speaker(); };
        auto r = co_await async::run_blocking(*self->runtime_.blocking, std::move(open));
        opened.emplace(std::move(r));
      } else {
        opened.emplace(self->devices_->speaker());
      }
      if (*opened) {
        speaker = std::move(**opened);
      } else {
        log::get("voice")->warn("speaker unavailable: {}", opened->error().to_string());
        self->speaker_failed_.store(true);
      }
    }
    for (const auto& f : frames) {
      if (speaker) speaker->play(f);
      self->tap_.send(false, f);
    }
  }
}

}  // namespace tervalon::session
