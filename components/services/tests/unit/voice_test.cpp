#include "tervalon/services/voice.h"

#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tervalon/audio/opus.h"
#include "tervalon/audio/virtual_host.h"
#include "tervalon/transport/testing/memory.h"
#include "tervalon/testing/io_wait.h"

namespace tervalon::session {
namespace {

using namespace std::chrono_literals;
namespace tt = transport::testing;

// Frame k of one continuous sine: the phase at its start is 0.05 * 960 * k, so tone(1) begins at
// 48. Neighbouring frames differ yet can be computed again, which lets tests recognise a frame by
// its samples.
audio::Frame tone(int k) {
  audio::Frame f(audio::FRAME_SAMPLES);
  for (std::size_t i = 0; i < f.size(); ++i)
    f[i] = static_cast<std::int16_t>(8000 * std::sin(0.05 * static_cast<double>(i + k * 960)));
  return f;
}

std::vector<std::uint8_t> packet_of(audio::Encoder& enc, int k) {
  auto p = enc.encode(tone(k));
  EXPECT_TRUE(p.has_value());
  return *p;
}

TEST(VoiceReceiver, SequenceNumbersDecideConcealmentAndDropping) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> numbers;
    std::vector<std::size_t> frames;  // frames each datagram gives
  };
  // The distance is taken from the next expected number, modulo 65536, and up to 32768 counts as
  // ahead. After 7, number 9 is one ahead and gives a concealed frame plus its own; 20 is twelve
  // ahead, capped at three plus its own. After 0, number 32769 is exactly 32768 ahead and is
  // accepted, while 32770 is one more and gives nothing.
  const Case cases[] = {
      {"first is played as it is", {500}, {1}},
      {"in order", {7, 8, 9}, {1, 1, 1}},
      {"one missing", {7, 9}, {1, 2}},
      {"long gap capped at three", {7, 20}, {1, 4}},
      {"wrap is in order", {65535, 0}, {1, 1}},
      {"backwards over the wrap is late", {0, 65535}, {1, 0}},
      {"gap of exactly half is accepted", {0, 32769}, {1, 4}},
      {"gap beyond half is late", {0, 32770}, {1, 0}},
      {"repeat is dropped", {7, 7, 8}, {1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = audio::Encoder::create(24'000);
    ASSERT_TRUE(enc);
    VoiceReceiver rx(*audio::Decoder::create());
    for (std::size_t i = 0; i < c.numbers.size(); ++i) {
      auto frames = rx.on_datagram(voice_datagram(c.numbers[i], packet_of(*enc, int(i))));
      EXPECT_EQ(frames.size(), c.frames[i]) << "datagram " << i;
      for (const auto& f : frames) EXPECT_EQ(f.size(), audio::FRAME_SAMPLES);
    }
  }
}

TEST(VoiceReceiver, MalformedAndOtherDurationsChangeNothing) {
  auto enc = audio::Encoder::create(24'000);
  ASSERT_TRUE(enc);
  VoiceReceiver rx(*audio::Decoder::create());
  ASSERT_EQ(rx.on_datagram(voice_datagram(10, packet_of(*enc, 0))).size(), 1u);

  auto other_letter = voice_datagram(11, packet_of(*enc, 1));
  other_letter[0] = 'B';
  EXPECT_TRUE(rx.on_datagram(other_letter).empty());
  // The first of these two is too short for both number bytes; the second has a full header but no
  // Opus data behind it.
  EXPECT_TRUE(rx.on_datagram(std::vector<std::uint8_t>{'A', 0}).empty());
  EXPECT_TRUE(rx.on_datagram(std::vector<std::uint8_t>{'A', 0, 11}).empty());

  // A 40 ms packet: two 20 ms frames in one (code 1, both frames of the first packet).
  auto p = packet_of(*enc, 2);
  // The mask keeps the configuration and stereo bits of the Opus header byte, and the low two bits
  // then take the new frame count code.
  std::vector<std::uint8_t> double_frame{static_cast<std::uint8_t>((p[0] & 0xfc) | 1)};
  double_frame.insert(double_frame.end(), p.begin() + 1, p.end());
  double_frame.insert(double_frame.end(), p.begin() + 1, p.end());
  EXPECT_TRUE(rx.on_datagram(voice_datagram(11, double_frame)).empty());

  EXPECT_EQ(rx.next_expected(), 11);
  // One frame shows that 11 is still in order: had a rejected datagram advanced the count, this
  // one would be late and give none.
  EXPECT_EQ(rx.on_datagram(voice_datagram(11, packet_of(*enc, 3))).size(), 1u);
}

// Forwards to a connection but loses chosen outgoing datagrams, as a lossy path would.
class LossyConnection : public transport::Connection {
 public:
  LossyConnection(std::unique_ptr<transport::Connection> inner, std::set<int> lose)
      : inner_(std::move(inner)), lose_(std::move(lose)) {}
  Task<Result<transport::BiStream>> open_bi() override { return inner_->open_bi(); }
  Task<Result<std::unique_ptr<transport::SendStream>>> open_uni() override {
    return inner_->open_uni();
  }
  Task<Result<transport::BiStream>> accept_bi() override { return inner_->accept_bi(); }
  Task<Result<std::unique_ptr<transport::RecvStream>>> accept_uni() override {
    return inner_->accept_uni();
  }
  // The copy is kept before the loss is decided, so sent also holds lost datagrams and its size
  // counts attempts. A loss returns success, so the sender cannot tell.
  Status send_datagram(std::span<const std::uint8_t> data) override {
    sent.push_back(std::vector<std::uint8_t>(data.begin(), data.end()));
    if (lose_.contains(count_++)) return {};
    return inner_->send_datagram(data);
  }
  Task<Result<std::vector<std::uint8_t>>> recv_datagram() override {
    return inner_->recv_datagram();
  }
  std::size_t max_datagram_size() const override { return inner_->max_datagram_size(); }
  void close(std::uint64_t code, std::string_view reason) override { inner_->close(code, reason); }
  Task<transport::CloseCause> closed() override { return inner_->closed(); }
  std::optional<transport::CloseCause> close_cause() const override {
    return inner_->close_cause();
  }
  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view l,
                                                           std::span<const std::uint8_t> c,
                                                           std::size_t n) const override {
    return inner_->export_keying_material(l, c, n);
  }
  asio::ip::udp::endpoint remote_address() const override { return inner_->remote_address(); }

  std::vector<std::vector<std::uint8_t>> sent;

 private:
  std::unique_ptr<transport::Connection> inner_;
  // Zero-based positions in the order of sending, not sequence numbers.
  std::set<int> lose_;
  int count_ = 0;
};

std::vector<TapFrame> drain(TapQueue& q) {
  std::vector<TapFrame> out;
  while (auto f = q.try_pop()) out.push_back(std::move(*f));
  return out;
}

using tervalon::testing::run_until;

// Sound runs one way: mic_a to voice_a, over a to b, then voice_b to speaker_b. The other
// microphone and speaker just complete the two hosts.
struct VoicePair {
  asio::io_context io;
  asio::thread_pool pool{2};
  std::shared_ptr<audio::VirtualDevice> mic_a = std::make_shared<audio::VirtualDevice>(audio::VirtualDevice::Options{});
  std::shared_ptr<audio::VirtualDevice> speaker_b = std::make_shared<audio::VirtualDevice>(audio::VirtualDevice::Options{});
  std::shared_ptr<LossyConnection> a;
  std::shared_ptr<transport::Connection> b;
  std::shared_ptr<Voice> voice_a;
  std::shared_ptr<Voice> voice_b;
  std::shared_ptr<TapQueue> tap_a = std::make_shared<TapQueue>();
  std::shared_ptr<TapQueue> tap_b = std::make_shared<TapQueue>();

  explicit VoicePair(std::set<int> lose = {}) {
    auto pair = tt::make_connection_pair();
    a = std::make_shared<LossyConnection>(std::move(pair.first), std::move(lose));
    b = std::move(pair.second);
    auto host_a = std::make_shared<audio::VirtualHost>(mic_a, std::make_shared<audio::VirtualDevice>(audio::VirtualDevice::Options{}));
    auto host_b = std::make_shared<audio::VirtualHost>(std::make_shared<audio::VirtualDevice>(audio::VirtualDevice::Options{}), speaker_b);
    Runtime rt{io.get_executor(), &pool};
    voice_a = Voice::create(a, std::make_shared<SystemAudio>(host_a), rt);
    voice_b = Voice::create(b, std::make_shared<SystemAudio>(host_b), rt);
    voice_a->tap().attach(tap_a);
    voice_b->tap().attach(tap_b);
  }
  // Capture stops first so that no new datagrams are produced, then both ends close and the loop
  // runs so that waiting receives can end, and only then is the pool joined.
  ~VoicePair() {
    voice_a->set_mic(false);
    a->close(0, "bye");
    b->close(0, "bye");
    io.restart();
    io.run_for(20ms);
    pool.join();
  }

  void speak(int frames) {
    // The count from earlier calls is the base, so a second speak() waits for its own datagrams
    // and not for old ones. Lost datagrams count as well, which keeps the wait valid on a lossy
    // path.
    const auto before = a->sent.size();
    for (int k = 0; k < frames; ++k) {
      std::vector<float> block(audio::FRAME_SAMPLES);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = tone(k)[i] / 32768.0f;
      ASSERT_TRUE(mic_a->push_input(std::span<const float>(block)));
      // Let the encoder keep up, as a real 20 ms cadence would.
      ASSERT_TRUE(run_until(io, [&] { return a->sent.size() >= before + std::size_t(k + 1); }));
    }
  }
};

TEST(Voice, MicrophoneFramesReachThePartnersSpeakerAndBothTaps) {
  VoicePair p;
  ASSERT_TRUE(p.voice_a->set_mic(true));
  ASSERT_TRUE(p.voice_a->set_mic(true));  // a second switch-on keeps the first capture
  EXPECT_TRUE(p.voice_a->mic_on());
  p.speak(5);

  ASSERT_TRUE(run_until(p.io, [&] { return p.speaker_b->output_playing(); }));
  std::vector<TapFrame> got;
  ASSERT_TRUE(run_until(p.io, [&] {
    auto more = drain(*p.tap_b);
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= 5;
  }));
  EXPECT_EQ(got.size(), 5u);
  for (const auto& f : got) {
    EXPECT_FALSE(f.from_mic);
    EXPECT_EQ(f.samples.size(), audio::FRAME_SAMPLES);
  }
  auto mine = drain(*p.tap_a);
  ASSERT_EQ(mine.size(), 5u);
  EXPECT_TRUE(mine[0].from_mic);
  // The device's float samples come back within one step of rounding.
  const auto expected = tone(2);
  // The tap on the speaking side holds samples from before Opus, so they can be compared one by
  // one; decoded ones would not match this closely.
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(mine[2].samples[i], expected[i], 1) << i;

  // Sequence numbers 0, 1, 2, ... in 'A' datagrams.
  ASSERT_EQ(p.a->sent.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(p.a->sent[i][0], 'A');
    EXPECT_EQ((p.a->sent[i][1] << 8) | p.a->sent[i][2], int(i));
  }

  // Switching off and on again continues the numbering.
  ASSERT_TRUE(p.voice_a->set_mic(false));
  ASSERT_TRUE(p.voice_a->set_mic(false));
  ASSERT_TRUE(p.voice_a->set_mic(true));
  p.speak(1);
  // A restart at 0 would be 65531 ahead of the partner's expected 5, thus late, and the voice
  // would be dropped.
  EXPECT_EQ((p.a->sent[5][1] << 8) | p.a->sent[5][2], 5);
}

TEST(Voice, ADroppedDatagramIsConcealed) {
  // Loses the third datagram, number 2. The arrivals 0, 1, 3 and 4 give 1, 1, 2 and 1 frames, five
  // in all.
  VoicePair p({2});
  ASSERT_TRUE(p.voice_a->set_mic(true));
  p.speak(5);
  std::vector<TapFrame> got;
  ASSERT_TRUE(run_until(p.io, [&] {
    auto more = drain(*p.tap_b);
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= 5;
  }));
  // Four datagrams arrived; the lost one's place is filled, so the partner still plays five.
  EXPECT_EQ(got.size(), 5u);
  for (const auto& f : got) EXPECT_EQ(f.samples.size(), audio::FRAME_SAMPLES);
}

// Devices whose speaker cannot be opened.
class NoSpeaker : public AudioDevices {
 public:
  Result<std::unique_ptr<MicHandle>> mic(MicFrameCallback) override { return fail("no microphone found"); }
  Result<std::unique_ptr<PcmSink>> speaker() override {
    ++attempts;
    return fail("no speaker found");
  }
  std::atomic<int> attempts{0};
};

TEST(Voice, AFailedSpeakerIsNotRetriedAndSoundStillReachesTheTap) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto pair = tt::make_connection_pair();
  std::shared_ptr<transport::Connection> a = std::move(pair.first);
  std::shared_ptr<transport::Connection> b = std::move(pair.second);
  auto devices = std::make_shared<NoSpeaker>();
  auto tap = std::make_shared<TapQueue>();
  AudioTap shared_tap;
  shared_tap.attach(tap);
  // Only b has a Voice; a is a bare connection on which the test sends datagrams by hand. The tap
  // is the caller's own, which same() confirms.
  auto voice = Voice::create_with_tap(b, devices, shared_tap, Runtime{io.get_executor(), &pool});
  EXPECT_TRUE(voice->tap().same(shared_tap));

  auto mic = voice->set_mic(true);
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().to_string(), "no microphone found");
  EXPECT_FALSE(voice->mic_on());

  auto enc = audio::Encoder::create(24'000);
  for (std::uint16_t i = 0; i < 3; ++i) ASSERT_TRUE(a->send_datagram(voice_datagram(i, packet_of(*enc, i))));
  std::size_t got = 0;
  ASSERT_TRUE(run_until(io, [&] {
    got += drain(*tap).size();
    return got >= 3;
  }));
  EXPECT_TRUE(voice->speaker_failed());
  // Three frames came in and the speaker was tried once, so the failure is remembered; delivery to
  // the tap does not depend on it.
  EXPECT_EQ(devices->attempts.load(), 1);
  a->close(0, "bye");
  io.restart();
  io.run_for(20ms);
  pool.join();
}

TEST(TapQueue, IsBounded) {
  TapQueue q(3);
  for (int i = 0; i < 5; ++i) q.push(TapFrame{true, tone(i)});
  EXPECT_EQ(q.dropped(), 2u);
  // With room for three, frames 3 and 4 are refused and frame 0 is still at the front: the newest
  // are dropped, not the oldest.
  EXPECT_EQ(q.try_pop()->samples, tone(0));
}

}  // namespace
}  // namespace tervalon::session
