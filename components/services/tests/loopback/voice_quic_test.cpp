// Voice between two sides over real QUIC datagrams on 127.0.0.1, with virtual sound devices.

#include <gtest/gtest.h>

#include <cmath>

#include "tervalon/audio/virtual_host.h"
#include "tervalon/services/testing/quic_pair.h"
#include "tervalon/services/voice.h"

namespace tervalon::session {
namespace {

using namespace std::chrono_literals;
using testing::QuicPair;
using testing::TestRuntime;

TEST(VoiceOverQuic, BothDirectionsArePlayed) {
  TestRuntime rt;
  auto pair = QuicPair::connect(rt);
  const auto device = [] {
    return std::make_shared<audio::VirtualDevice>(audio::VirtualDevice::Options{});
  };
  // Each side has its own microphone and speaker, so sound can reach the other side's speaker only
  // by way of the connection.
  auto mic_c = device(), speaker_c = device(), mic_h = device(), speaker_h = device();
  auto controller = Voice::create(
      pair.controller, std::make_shared<SystemAudio>(std::make_shared<audio::VirtualHost>(mic_c, speaker_c)),
      rt.runtime());
  auto host = Voice::create(
      pair.host, std::make_shared<SystemAudio>(std::make_shared<audio::VirtualHost>(mic_h, speaker_h)),
      rt.runtime());
  auto heard_by_host = std::make_shared<TapQueue>();
  auto heard_by_controller = std::make_shared<TapQueue>();
  host->tap().attach(heard_by_host);
  controller->tap().attach(heard_by_controller);
  ASSERT_TRUE(controller->set_mic(true));
  ASSERT_TRUE(host->set_mic(true));

  // One frame of a sine at amplitude 0.3, stepping 0.02 radians per sample, or about 314 samples
  // per cycle. The same block is pushed every time, so the phase restarts at each frame.
  std::vector<float> block(audio::FRAME_SAMPLES);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.3f * std::sin(0.02f * float(i));
  // Empties the queue without waiting and adds one for each frame that did not come from the
  // side's own microphone. The tap can carry both kinds, so counting everything would mix local
  // sound with received sound.
  const auto count_partner = [](TapQueue& q, int& n) {
    while (auto f = q.try_pop()) n += f->from_mic ? 0 : 1;
  };
  int host_heard = 0, controller_heard = 0;
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(mic_c->push_input(std::span<const float>(block)));
    ASSERT_TRUE(mic_h->push_input(std::span<const float>(block)));
    std::this_thread::sleep_for(20ms);  // a microphone's own pace
    count_partner(*heard_by_host, host_heard);
    count_partner(*heard_by_controller, controller_heard);
  }
  // The last frames may still be on their way when pushing stops. The counts carry over from the
  // loop above, and waiting ends as soon as both reach 20.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while ((host_heard < 20 || controller_heard < 20) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    count_partner(*heard_by_host, host_heard);
    count_partner(*heard_by_controller, controller_heard);
  }
  // Loopback loses nothing; a lost datagram would be concealed, so the count holds either way.
  EXPECT_EQ(host_heard, 20);
  // The match is exact: 20 blocks went in on each side, so a surplus frame fails the test just as
  // a missing one does.
  EXPECT_EQ(controller_heard, 20);
  EXPECT_TRUE(speaker_h->output_playing());
  EXPECT_TRUE(speaker_c->output_playing());
  ASSERT_TRUE(controller->set_mic(false));
  ASSERT_TRUE(host->set_mic(false));

  // Each channel lives as long as its connection: closing ends both receive tasks.
  std::weak_ptr<Voice> weak_c = controller, weak_h = host;
  controller.reset();
  host.reset();
  // The test has dropped its own reference, so the object must be held elsewhere until the
  // connection closes.
  EXPECT_FALSE(weak_c.expired());
  pair.controller->close(0, "bye");
  pair.host->close(0, "bye");
  // Release happens asynchronously after the close, so both weak pointers are polled with a
  // deadline.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while ((!weak_c.expired() || !weak_h.expired()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak_c.expired());
  EXPECT_TRUE(weak_h.expired());
}

}  // namespace
}  // namespace tervalon::session
