// Who may start signing in, and who may go on guessing: the places for connections still signing
// in, and the failed sign-in throttle.
#include <fmt/format.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tervalon::session::host
