// The path model the benchmarks and the path tests rely on: if it is wrong, every figure measured
// through it is wrong.
#include <gtest/gtest.h>

#include "tervalon/transport/testing/impairment.h"

namespace tervalon::transport::testing {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const auto t0 = ImpairClock::time_point{} + 1h;

TEST(ImpairedLink, DelayAndJitterKeepOrderAndBounds) {
  struct Case {
    microseconds delay, jitter;
  };
  for (const auto& c : {Case{0us, 0us}, Case{25ms, 0us}, Case{50ms, 5ms}, Case{10ms, 20ms}}) {
    SCOPED_TRACE(c.delay.count());
    LinkConfig cfg;
    cfg.delay = c.delay;
    cfg.jitter = c.jitter;
    ImpairedLink link(cfg, 3);
    ImpairClock::time_point last{};
    bool varied = false;
    std::optional<ImpairClock::duration> first;
    for (int i = 0; i < 2000; ++i) {
      const auto now = t0 + i * 100us;
      const auto at = link.admit(now, 1200);
      ASSERT_TRUE(at);
      EXPECT_GE(*at, last) << "reordered at " << i;
      // Never earlier than the delay less the jitter; later only by jitter or by waiting for
      // an earlier, later-scheduled packet.
      EXPECT_GE(*at - now, std::max(ImpairClock::duration(c.delay - c.jitter), ImpairClock::duration(0)));
      EXPECT_LE(*at - now, c.delay + 2 * c.jitter);
      if (!first) first = *at - now;
      varied |= (*at - now) != *first;
      last = *at;
    }
    EXPECT_EQ(varied, c.jitter.count() > 0);
    EXPECT_EQ(link.stats().delivered, 2000u);
  }
}

TEST(ImpairedLink, LossRateAndBurstLength) {
  struct Case {
    double loss, burst;
  };
  for (const auto& c : {Case{0, 1}, Case{0.01, 1}, Case{0.05, 1}, Case{0.05, 4}, Case{0.2, 10}, Case{1, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.loss << " burst " << c.burst);
    LinkConfig cfg;
    cfg.loss = c.loss;
    cfg.burst = c.burst;
    ImpairedLink link(cfg, 11);
    constexpr int kPackets = 200'000;
    int lost = 0, bursts = 0;
    bool prev_lost = false;
    for (int i = 0; i < kPackets; ++i) {
      const bool l = !link.admit(t0 + i * 10us, 1000);
      lost += l;
      if (l && !prev_lost) ++bursts;
      prev_lost = l;
    }
    EXPECT_EQ(link.stats().lost, static_cast<std::uint64_t>(lost));
    EXPECT_NEAR(static_cast<double>(lost) / kPackets, c.loss, 0.1 * c.loss + 0.001);
    if (c.loss > 0 && c.loss < 1) {
      const double mean_burst = static_cast<double>(lost) / bursts;
      // Independent losses still fall next to each other now and then: 1 / (1 - loss).
      const double expected = c.burst <= 1 ? 1 / (1 - c.loss) : c.burst;
      EXPECT_NEAR(mean_burst, expected, 0.1 * expected);
    }
  }
}

TEST(ImpairedLink, BottleneckSerialisesAndDropsWhatTheQueueCannotHold) {
  LinkConfig cfg;
  cfg.rate_bps = 10'000'000;  // 1,250 bytes take 1 ms
  cfg.queue_bytes = 10 * 1250;
  cfg.delay = 20ms;
  ImpairedLink link(cfg, 1);
  // A burst of 15 at once: ten fit the queue, one per millisecond leaves it; the rest drop.
  std::vector<std::optional<ImpairClock::time_point>> out;
  for (int i = 0; i < 15; ++i) out.push_back(link.admit(t0, 1250));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(out[i]) << i;
    EXPECT_EQ(*out[i], t0 + (i + 1) * 1ms + 20ms) << i;
  }
  for (int i = 10; i < 15; ++i) EXPECT_FALSE(out[i]) << i;
  EXPECT_EQ(link.stats().queue_drops, 5u);
  EXPECT_EQ(link.stats().max_queue_bytes, 10u * 1250);
  EXPECT_EQ(link.queued(t0 + 3500us), 7u * 1250);

  // Once the queue has drained, a packet passes at once (its own serialisation only).
  const auto later = t0 + 50ms;
  EXPECT_EQ(link.admit(later, 1250), later + 1ms + 20ms);

  // Paced exactly at the rate, nothing is dropped and nothing queues up.
  ImpairedLink paced(cfg, 1);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(paced.admit(t0 + i * 1ms, 1250));
  EXPECT_EQ(paced.stats().queue_drops, 0u);
  EXPECT_LE(paced.stats().max_queue_bytes, 1250u);
}

TEST(ImpairedLink, OverheadCountsAgainstTheRate) {
  LinkConfig cfg;
  cfg.rate_bps = 8'000'000;  // one byte per microsecond
  cfg.overhead = 28;
  ImpairedLink link(cfg, 1);
  EXPECT_EQ(link.admit(t0, 972), t0 + 1000us);
  EXPECT_EQ(link.admit(t0, 972), t0 + 2000us);
  EXPECT_EQ(link.stats().bytes, 2000u);
}

TEST(ImpairedLink, ReconfiguringTakesEffectForLaterPackets) {
  ImpairedLink link({}, 1);
  EXPECT_EQ(link.admit(t0, 100), t0);
  LinkConfig cfg;
  cfg.loss = 1;
  link.configure(cfg);
  EXPECT_FALSE(link.admit(t0 + 1ms, 100));
  cfg.loss = 0;
  cfg.delay = 5ms;
  link.configure(cfg);
  EXPECT_EQ(link.admit(t0 + 2ms, 100), t0 + 7ms);
}

TEST(PathConfig, SymmetricSplitsTheRoundTripAndSizesTheQueueInTime) {
  const auto p = PathConfig::symmetric(50ms, 0.01, 2, 10'000'000, 40ms);
  for (const auto* l : {&p.up, &p.down}) {
    EXPECT_EQ(l->delay, 25ms);
    EXPECT_EQ(l->loss, 0.01);
    EXPECT_EQ(l->burst, 2);
    EXPECT_EQ(l->rate_bps, 10'000'000u);
    EXPECT_EQ(l->queue_bytes, 50'000u);  // 40 ms of 10 Mbit/s
  }
}

}  // namespace
}  // namespace tervalon::transport::testing
