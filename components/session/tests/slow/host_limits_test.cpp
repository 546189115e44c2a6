/*
 * Measures with a steady clock how long a host with its default limits takes to close connections
 * whose sign-in stalls, fails or waits for approval. The tests set the real timing before they
 * start the host, then dial and time the close. The lower bounds lie a little under the nominal
 * limits, because the host may begin counting before the test does.
 */
#include <gtest/gtest.h>

#include "../loopback/host_fixture.h"

// The sign-in limits at their real lengths.
namespace tervalon::session::host::testing {
namespace {

using Clock = std::chrono::steady_clock;

class RealLimits : public HostFixture {
 protected:
  // Replacing the whole timing would also reset unix_seconds, so the fixture's value is saved and
  // put back. Call it before start().
  void real_timing() {
    auto unix_seconds = options().timing.unix_seconds;
    options().timing = HostTiming{};
    options().timing.unix_seconds = unix_seconds;
  }
};

TEST_F(RealLimits, TwoFactorMessageWaitIsTenSeconds) {
  real_timing();
  start();
  auto silent = dial();
  auto late = dial();
  ASSERT_TRUE(prove(silent, 7, kOneTime));
  const auto t0 = Clock::now();
  ASSERT_TRUE(prove(late, 7, kOneTime));
  // At 8 s the late answer is still within the 10 s limit and is accepted, while the silent
  // connection runs on to the limit.
  std::this_thread::sleep_for(8s);
  send(late, protocol::TwoFactor{""});
  ASSERT_TRUE(next<protocol::DisplayInfo>(late));

  auto cause = closed(silent, 15s);
  EXPECT_EQ(cause.code, 1u);
  EXPECT_EQ(cause.reason, kSignInUnfinished);
  EXPECT_GE(Clock::now() - t0, 9500ms);
}

TEST_F(RealLimits, WrongPasswordPausesOneSecond) {
  real_timing();
  start();
  auto c = dial();
  ASSERT_FALSE(prove(c, 7, "wrong-one"));
  const auto t0 = Clock::now();
  auto cause = closed(c);
  EXPECT_EQ(cause.reason, kWrongPassword);
  EXPECT_GE(Clock::now() - t0, 900ms);
}

TEST_F(RealLimits, ApprovalIsAwaitedSixtySeconds) {
  real_timing();
  // Waits an hour before it answers, so the host's own limit decides first.
  options().approve = [](protocol::Hello, Endpoint, AskingFn) -> Task<Decision> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return Decision::FullControl;
  };
  start();
  auto c = admitted();
  const auto t0 = Clock::now();
  auto cause = closed(c, 75s);
  EXPECT_EQ(cause.code, 2u);
  EXPECT_EQ(cause.reason, kDeclined);
  EXPECT_GE(Clock::now() - t0, 59s);
}

TEST_F(RealLimits, SignInThatStallsEndsAfterSixtySeconds) {
  real_timing();
  start();
  auto c = dial();
  open_control(c);
  // A Hello and then silence: the password exchange itself has no limit of its own.
  send(c, controller_hello(7));
  const auto t0 = Clock::now();
  auto cause = closed(c, 75s);
  EXPECT_EQ(cause.code, 1u);
  EXPECT_EQ(cause.reason, kSignInUnfinished);
  EXPECT_GE(Clock::now() - t0, 59s);
}

}  // namespace
}  // namespace tervalon::session::host::testing
