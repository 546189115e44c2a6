// Who may start signing in, and who may go on guessing: the places for connections still signing
// in, the failed sign-in throttle, the guess budget shared by all sources, and how relayed
// controllers are told apart.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <set>

#include "tervalon/session/host.h"

namespace tervalon::session::host {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

TEST(SignInSource, IPv4AloneAndIPv6ByItsSlash64) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::1", "::"},
      {"fe80::1234", "fe80::"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sign_in_source(make_address(in)), make_address(want));
  }
}

// An address of the /64 2001:db8:0:n::/64, or of 10.0.0.0/16 for IPv4.
asio::ip::address v6(unsigned net, unsigned host) {
  return make_address(fmt::format("2001:db8:0:{:x}::{:x}", net, host + 1));
}
asio::ip::address v4(unsigned n) {
  return make_address(fmt::format("10.0.{}.{}", n / 250, n % 250 + 1));
}

TEST(SignInGate, OneSlash64IsOneSource) {
  auto gate = std::make_shared<SignInGate>(SignInLimits{.total = 64, .per_address = 8});
  std::vector<SignInGate::Ticket> held;
  for (unsigned i = 0; i < 64; ++i)
    if (auto t = gate->enter(v6(1, i))) held.push_back(std::move(*t));
  EXPECT_EQ(held.size(), 8u);
  EXPECT_FALSE(gate->enter(make_address("2001:db8:0:1:ffff:ffff:ffff:ffff")));
  // The next /64 is someone else, and so is an IPv4 address.
  EXPECT_TRUE(gate->enter(v6(2, 0)));
  EXPECT_TRUE(gate->enter(v4(0)));
  // A mapped IPv4 address counts with the plain one.
  for (int i = 0; i < 8; ++i)
    if (auto t = gate->enter(v4(1))) held.push_back(std::move(*t));
  EXPECT_FALSE(gate->enter(make_address("::ffff:10.0.0.2")));
}

// Eight sources taking all they can must leave places for a ninth: with the old caps (64 in all,
// 8 a source) they took all 64.
TEST(SignInGate, AFewSourcesCannotTakeEveryPlace) {
  SignInLimits limits;
  limits.chance = [] { return 0.999; };  // no refusal at random here
  auto gate = std::make_shared<SignInGate>(limits);
  std::vector<SignInGate::Ticket> held;
  // In rounds, as parallel floods arrive, and then each source on its own once more.
  for (int round = 0; round < 16; ++round)
    for (unsigned s = 0; s < 8; ++s)
      if (auto t = gate->enter(v4(s))) held.push_back(std::move(*t));
  for (unsigned s = 0; s < 8; ++s)
    while (auto t = gate->enter(v4(s))) held.push_back(std::move(*t));
  EXPECT_LT(gate->pending(), limits.total - 8);
  // Fresh sources still get in, one place each, until the last place.
  std::size_t newcomers = 0;
  for (unsigned s = 100; s < 200; ++s)
    if (auto t = gate->enter(v4(s))) {
      held.push_back(std::move(*t));
      ++newcomers;
    }
  EXPECT_EQ(gate->pending(), limits.total);
  EXPECT_EQ(gate->pending(), held.size());
  EXPECT_GE(newcomers, 8u);
  // Once a place is given back, a fresh source may have it, a flooding one not.
  held.pop_back();
  EXPECT_FALSE(gate->enter(v4(0)));
  EXPECT_TRUE(gate->enter(v4(300)));
}

// Newcomers are turned away at random once `early` places are taken, more often the fuller it
// gets, at most early_rate of the time; below `early` never. The gate's own generator.
TEST(SignInGate, RandomEarlyRefusalGrowsWithTheFill) {
  auto gate = std::make_shared<SignInGate>(SignInLimits{});
  std::vector<SignInGate::Ticket> held;
  unsigned next = 0;
  const auto refused_share = [&](int tries) {
    int refused = 0;
    for (int i = 0; i < tries; ++i) {
      if (!gate->enter(v4(next++ % 60000))) ++refused;  // given back at once
    }
    return static_cast<double>(refused) / tries;
  };
  const auto fill_to = [&](std::size_t n) {
    while (gate->pending() < n)
      if (auto t = gate->enter(v4(next++ % 60000))) held.push_back(std::move(*t));
  };
  fill_to(31);
  EXPECT_EQ(refused_share(4000), 0.0);
  fill_to(48);  // half way from 32 to 64: 15 % expected
  EXPECT_NEAR(refused_share(20000), 0.15, 0.02);
  fill_to(63);  // the last place: 29 % expected
  EXPECT_NEAR(refused_share(20000), 0.29, 0.02);
}

// ---- the failed sign-in throttle ----

struct FakeClock {
  SignInThrottle::Clock::time_point t = SignInThrottle::Clock::time_point{} + 1000h;
  std::function<SignInThrottle::Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

TEST(SignInThrottle, FiveFailuresInTenMinutesLockTheSourceOut) {
  FakeClock clock;
  SignInThrottle throttle(clock.fn());
  const auto a = make_address("198.51.100.7");
  for (int i = 0; i < 4; ++i) {
    throttle.failed(a);
    clock.t += 1min;
  }
  EXPECT_EQ(throttle.locked_for(a), 0s);
  throttle.failed(a);
  EXPECT_EQ(throttle.locked_for(a), 60s);
  // Another address is not touched; a neighbour in the same /64 is the same source.
  EXPECT_EQ(throttle.locked_for(make_address("198.51.100.8")), 0s);
  throttle.failed(make_address("2001:db8:5:6::1"));
  for (int i = 0; i < 4; ++i) throttle.failed(make_address("2001:db8:5:6::ab"));
  EXPECT_EQ(throttle.locked_for(make_address("2001:db8:5:6:7:8:9:10")), 60s);
  EXPECT_EQ(throttle.locked_for(make_address("2001:db8:5:7::1")), 0s);
  clock.t += 59s;
  EXPECT_EQ(throttle.locked_for(a), 1s);
  clock.t += 1s;
  EXPECT_EQ(throttle.locked_for(a), 0s);
}

TEST(SignInThrottle, FailuresOlderThanTheWindowDoNotCount) {
  FakeClock clock;
  SignInThrottle throttle(clock.fn());
  const auto a = make_address("198.51.100.7");
  for (int i = 0; i < 4; ++i) throttle.failed(a);
  clock.t += 10min;
  throttle.failed(a);
  EXPECT_EQ(throttle.locked_for(a), 0s);
  // The old four have gone out of the window: four more make five.
  for (int i = 0; i < 3; ++i) throttle.failed(a);
  EXPECT_EQ(throttle.locked_for(a), 0s);
  throttle.failed(a);
  EXPECT_EQ(throttle.locked_for(a), 60s);
}

TEST(SignInThrottle, EachLockoutDoublesUpToAnHourAndAQuietHourStartsOver) {
  FakeClock clock;
  SignInThrottle throttle(clock.fn());
  const auto a = make_address("198.51.100.7");
  const auto b = make_address("203.0.113.1");
  const std::vector<std::chrono::seconds> want = {60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s};
  for (auto length : want) {
    SCOPED_TRACE(length.count());
    for (int i = 0; i < 5; ++i) throttle.failed(a);
    EXPECT_EQ(throttle.locked_for(a), length);
    EXPECT_EQ(throttle.locked_for(b), 0s);
    clock.t += length;
    EXPECT_EQ(throttle.locked_for(a), 0s);
  }
  // Less than an hour of quiet keeps the level.
  clock.t += 59min;
  for (int i = 0; i < 5; ++i) throttle.failed(a);
  EXPECT_EQ(throttle.locked_for(a), 3600s);
  // An hour without failures after the lockout's end forgets the source.
  clock.t += 2h;
  for (int i = 0; i < 5; ++i) throttle.failed(a);
  EXPECT_EQ(throttle.locked_for(a), 60s);
}

TEST(SignInThrottle, TheRefusalSaysHowLongToWait) {
  EXPECT_EQ(locked_out_text(60s), std::string(kLockedOut) + ": try again in 1 minute");
  EXPECT_EQ(locked_out_text(1s), std::string(kLockedOut) + ": try again in 1 minute");
  EXPECT_EQ(locked_out_text(61s), std::string(kLockedOut) + ": try again in 2 minutes");
  EXPECT_EQ(locked_out_text(3600s), std::string(kLockedOut) + ": try again in 60 minutes");
}

// ---- the guess budget ----

// An attack from `sources` addresses that keeps every one of them queued for a check, each check
// a wrong guess. Drives the budget's clock in steps of 100 ms.
struct Attack {
  FakeClock& clock;
  GuessBudget& budget;
  int sources;
  std::map<std::uint64_t, SourceKey> waiting;
  std::vector<SignInThrottle::Clock::time_point> granted;  // times of the attackers' checks

  SourceKey key(int n) const { return fmt::format("10.{}.{}.{}", n / 65536, n / 256 % 256, n % 256); }
  std::size_t next = 0;
  void step() {
    // Sources without a check waiting ask again, some at each step (the queue may refuse).
    std::set<SourceKey> queued;
    for (auto& [id, k] : waiting) queued.insert(k);
    const int tries = std::min(sources, 64);
    for (int i = 0; i < tries; ++i, next = (next + 1) % sources) {
      const auto k = key(static_cast<int>(next));
      if (queued.contains(k)) continue;
      if (auto id = budget.join(k)) waiting[*id] = k;
    }
    for (auto it = waiting.begin(); it != waiting.end();) {
      const auto state = budget.poll(it->first);
      if (state == GuessBudget::State::Waiting) {
        ++it;
        continue;
      }
      if (state == GuessBudget::State::Granted) {
        granted.push_back(clock.t);
        budget.wrong(it->second);
      }
      it = waiting.erase(it);
    }
    clock.t += 100ms;
  }
  // The most checks granted in any 60 s.
  std::size_t most_in_a_minute() const {
    std::size_t most = 0;
    for (std::size_t i = 0, j = 0; j < granted.size(); ++j) {
      while (granted[j] - granted[i] >= 60s) ++i;
      most = std::max(most, j - i + 1);
    }
    return most;
  }
};

TEST(GuessBudget, AtMostSixtyChecksAMinuteHoweverManySourcesAsk) {
  for (int sources : {1, 64, 128, 1000, 20000}) {
    SCOPED_TRACE(sources);
    FakeClock clock;
    GuessBudget budget(clock.fn());
    Attack attack{clock, budget, sources};
    for (int i = 0; i < 1800; ++i) attack.step();  // three minutes
    EXPECT_LE(attack.most_in_a_minute(), 60u);
    // Not much less either: the budget is what limits them, not the queue.
    EXPECT_GE(attack.granted.size(), 150u);
    EXPECT_LE(attack.granted.size(), 161u);
  }
}

// The rightful user's source has no wrong guess: once every attacking source has guessed wrong,
// it is served before all of them, and a right check gives its turn back, so the attack gets no
// more turns for it. (Sources that have not guessed yet are served in order of arrival, so an
// attacker with ever new addresses can keep the user waiting for as long as the queue is long.)
TEST(GuessBudget, TheRightfulUserIsCheckedWithinSecondsDuringAnAttackAndCostsNothing) {
  for (int sources : {64, 128}) {
    SCOPED_TRACE(sources);
    FakeClock clock;
    GuessBudget budget(clock.fn());
    Attack attack{clock, budget, sources};
    for (int i = 0; i < 3000; ++i) attack.step();  // five minutes in
    for (int attempt = 0; attempt < 10; ++attempt) {
      const SourceKey user = fmt::format("192.0.2.{}", attempt);
      auto id = budget.join(user);
      ASSERT_TRUE(id);
      int steps = 0;
      GuessBudget::State state = GuessBudget::State::Waiting;
      for (; steps < 600 && state == GuessBudget::State::Waiting; ++steps) {
        attack.step();
        state = budget.poll(*id);
      }
      ASSERT_EQ(state, GuessBudget::State::Granted);
      EXPECT_LE(steps, 15) << "one refill and a little";
      budget.give_back();
      for (int i = 0; i < 100; ++i) attack.step();
    }
    EXPECT_LE(attack.most_in_a_minute(), 60u);
  }
}

TEST(GuessBudget, TheQueueIsBoundedAndGuessersMakeRoomForOthers) {
  FakeClock clock;
  GuessBudget budget(clock.fn());
  // The first turns go at once.
  for (std::size_t i = 0; i < GuessBudget::kBurst; ++i) {
    auto id = budget.join(fmt::format("10.0.0.{}", i));
    ASSERT_TRUE(id);
    EXPECT_EQ(budget.poll(*id), GuessBudget::State::Granted);
    budget.wrong(fmt::format("10.0.0.{}", i));
  }
  // Two checks of one source wait at most.
  EXPECT_TRUE(budget.join("10.0.0.1"));
  EXPECT_TRUE(budget.join("10.0.0.1"));
  EXPECT_FALSE(budget.join("10.0.0.1"));
  // Fill the queue with guessers' checks.
  std::vector<std::uint64_t> guessers;
  for (int n = 2; guessers.size() + 2 < GuessBudget::kMaxWaiting; ++n) {
    budget.wrong(fmt::format("10.1.{}.{}", n / 256, n % 256));
    auto id = budget.join(fmt::format("10.1.{}.{}", n / 256, n % 256));
    ASSERT_TRUE(id);
    guessers.push_back(*id);
  }
  // Full: another guesser is refused; a source without a wrong guess takes the place of the
  // guesser who came last, and is served first.
  budget.wrong("10.2.0.1");
  EXPECT_FALSE(budget.join("10.2.0.1"));
  auto user = budget.join("192.0.2.1");
  ASSERT_TRUE(user);
  EXPECT_EQ(budget.poll(guessers.back()), GuessBudget::State::Dropped);
  EXPECT_EQ(budget.poll(guessers.front()), GuessBudget::State::Waiting);
  clock.t += GuessBudget::kRefill;
  EXPECT_EQ(budget.poll(guessers.front()), GuessBudget::State::Waiting);
  EXPECT_EQ(budget.poll(*user), GuessBudget::State::Granted);
}

TEST(GuessBudget, AGuesserIsServedAfterOthersForAnHour) {
  FakeClock clock;
  GuessBudget budget(clock.fn());
  for (std::size_t i = 0; i < GuessBudget::kBurst; ++i) {
    auto id = budget.join("10.9.9.9");
    ASSERT_TRUE(id);
    ASSERT_EQ(budget.poll(*id), GuessBudget::State::Granted);
  }
  budget.wrong("10.9.9.9");
  // Which of two checks, the guesser's asking first, gets the one turn `after` the wrong guess.
  auto first_served = [&](SignInThrottle::Clock::duration after) {
    clock.t += after;
    // Whatever the bucket holds by now goes to someone else first.
    for (;;) {
      auto id = budget.join("10.5.5.5");
      if (budget.poll(*id) == GuessBudget::State::Granted) continue;
      budget.leave(*id);
      break;
    }
    auto guesser = budget.join("10.9.9.9");
    auto other = budget.join("10.0.0.8");
    EXPECT_TRUE(guesser && other);
    clock.t += GuessBudget::kRefill;
    const bool guesser_first = budget.poll(*guesser) == GuessBudget::State::Granted;
    const bool other_first = budget.poll(*other) == GuessBudget::State::Granted;
    EXPECT_NE(guesser_first, other_first);
    budget.leave(*guesser);
    budget.leave(*other);
    return guesser_first ? "guesser" : "other";
  };
  EXPECT_STREQ(first_served(0s), "other");
  EXPECT_STREQ(first_served(GuessBudget::kSuspectFor - 10s), "other");
  EXPECT_STREQ(first_served(10s), "guesser");
}

TEST(GuessBudget, AWaitForATurnEndsWithTheTurnOrAtItsLimit) {
  asio::io_context io;
  GuessBudget budget;
  for (std::size_t i = 0; i < GuessBudget::kBurst; ++i) {
    auto id = budget.join("10.0.0.1");
    ASSERT_TRUE(id);
    ASSERT_EQ(budget.poll(*id), GuessBudget::State::Granted);
  }
  // The bucket is empty: a short limit runs out, a long one sees the next turn.
  auto short_wait = asio::co_spawn(io, budget.turn("10.0.0.2", 50ms), asio::use_future);
  io.run();
  EXPECT_FALSE(short_wait.get());
  io.restart();
  auto long_wait = asio::co_spawn(io, budget.turn("10.0.0.2", 10min), asio::use_future);
  io.run();
  EXPECT_TRUE(long_wait.get());
}

// ---- relayed controllers ----

TEST(RelayedSources, ARelaySessionCountsAsItsAnnouncedControllerForTenMinutes) {
  FakeClock clock;
  RelayedSources relayed(clock.fn());
  const Endpoint relay(make_address("192.0.2.1"), 30001);
  relayed.vouch(relay, "444555666");
  relayed.vouch(Endpoint(make_address("192.0.2.1"), 30002), "777888999");
  const std::vector<std::pair<Endpoint, SourceKey>> cases = {
      {relay, "relayed device 444555666"},
      {Endpoint(make_address("::ffff:192.0.2.1"), 30001), "relayed device 444555666"},
      {Endpoint(make_address("192.0.2.1"), 30002), "relayed device 777888999"},
      // Another port of the relay, or a direct connection, counts by its address.
      {Endpoint(make_address("192.0.2.1"), 30003), "192.0.2.1"},
      {Endpoint(make_address("2001:db8:1:2::7"), 30001), "2001:db8:1:2::"},
  };
  for (const auto& [remote, key] : cases) EXPECT_EQ(relayed.key_of(remote), key);
  clock.t += RelayedSources::kKeep;
  EXPECT_EQ(relayed.key_of(relay), "192.0.2.1");
}

}  // namespace
}  // namespace tervalon::session::host
