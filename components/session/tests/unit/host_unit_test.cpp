/*
 * Exercises three parts of signing in to a host: the two-factor check, the display description
 * sent for a test pattern, and the caps on pending sign-ins. The two-factor tests pass in the time
 * and share one atomic guard between calls. The guard holds the newest step accepted so far, so
 * the order of the calls matters: each accepted code shuts out its own step and those before it.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <thread>

#include "tervalon/config/totp.h"
#include "tervalon/session/host.h"

namespace tervalon::session::host {
namespace {

using namespace std::chrono_literals;

TEST(TwoFactorCheck, RefusalsAndTheReplayGuard) {
  const std::string secret = config::totp::generate_secret();
  // Ten seconds into step 63,333,333 with periods of 30 s, so the codes below are one step behind,
  // current, or one and five steps ahead.
  const std::uint64_t now = 1'900'000'000;
  const std::uint64_t step = now / config::totp::kPeriod;
  const auto code = [&](std::uint64_t s) { return *config::totp::code_at(secret, s); };
  std::atomic<std::uint64_t> guard{0};

  EXPECT_EQ(check_two_factor(secret, std::nullopt, now, guard), std::string(kNeedsTwoFactorUpdate));
  EXPECT_EQ(check_two_factor(secret, std::string(" \t\n"), now, guard), std::string(kEnterCode));
  EXPECT_EQ(check_two_factor(secret, std::string("123"), now, guard), std::string(kWrongCode));
  EXPECT_EQ(check_two_factor(secret, code(step + 5), now, guard), std::string(kWrongCode));
  // A refused code must leave the guard alone, or a wrong guess could use up a step the real user
  // still needs.
  EXPECT_EQ(guard.load(), 0u);

  // The previous step is still good, once; then the current one; then neither again.
  EXPECT_EQ(check_two_factor(secret, code(step - 1), now, guard), std::nullopt);
  EXPECT_EQ(check_two_factor(secret, code(step), now, guard), std::nullopt);
  EXPECT_EQ(check_two_factor(secret, code(step), now, guard), std::string(kCodeReplayed));
  EXPECT_EQ(check_two_factor(secret, code(step - 1), now, guard), std::string(kCodeReplayed));
  EXPECT_EQ(guard.load(), step);
  // White space inside the code is allowed, as the authenticator groups it.
  const auto next = code(step + 1);
  EXPECT_EQ(check_two_factor(secret, next.substr(0, 3) + " " + next.substr(3), now, guard),
            std::nullopt);
}

// Success is std::nullopt, hence the negation when counting. Testing the guard and moving it on
// must be one atomic action; as separate ones, two threads could both see 0 and both be let in.
TEST(TwoFactorCheck, TwoSessionsCannotBothTakeAStep) {
  const std::string secret = config::totp::generate_secret();
  const std::uint64_t now = 1'900'000'000;
  const auto c = *config::totp::code_at(secret, now / 30);
  std::atomic<std::uint64_t> guard{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (!check_two_factor(secret, c, now, guard)) ++accepted;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(accepted.load(), 1);
}

TEST(TwoFactorCheck, CodeIsTrimmedOfAllUnicodeWhiteSpace) {
  const std::string secret = config::totp::generate_secret();
  const std::uint64_t now = 1'950'000'000;
  // Starts at 64,999,999. The six accepted cases use one step each, which leaves the guard at
  // 65,000,004 and `step` one past it.
  std::uint64_t step = now / config::totp::kPeriod - 1;
  std::atomic<std::uint64_t> guard{0};
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::vector<Case> accepted = {
      {"tabs and newlines", "\t\n", "\r\n\t"},
      {"no-break space", "\u00A0", "\u00A0"},
      {"em space", "\u2003", "\u2003\u2003"},
      {"ideographic space", "\u3000", "\u3000"},
      {"next line and narrow no-break", "\u0085", "\u202F"},
      {"mixed", " \u3000\t\u00A0", "\u2028 \u205F\n"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    // A fresh step each time, from the tolerated neighbours and beyond, since each is used once.
    const auto code = *config::totp::code_at(secret, step);
    // The time moves along with the step, so each code is current and above the guard, and only
    // the white space is put to the test.
    EXPECT_EQ(check_two_factor(secret, c.before + code + c.after, step * 30 + 1, guard),
              std::nullopt);
    ++step;
  }
  const std::vector<std::pair<const char*, std::string>> empty = {
      {"ideographic and no-break spaces", "\u3000\u00A0"},
      {"em spaces and a line separator", "\u2003\u2028\u2003"},
      {"tabs and newlines", "\t\r\n"},
  };
  for (const auto& [name, code] : empty) {
    SCOPED_TRACE(name);
    EXPECT_EQ(check_two_factor(secret, code, now, guard), std::string(kEnterCode));
  }
  // A zero-width space is not white space: such a code is wrong, not blank.
  const auto code = *config::totp::code_at(secret, step);
  EXPECT_EQ(check_two_factor(secret, "\u200B", now, guard), std::string(kWrongCode));
  // The step is unused and the time fits, so the zero-width space alone causes the refusal.
  EXPECT_EQ(check_two_factor(secret, "\u200B" + code, step * 30 + 1, guard),
            std::string(kWrongCode));
}

TEST(DisplayInfo, TestPatternIsOnePrimaryDisplay) {
  auto d = display_info(pipeline::TestPatternSize{320, 200});
  ASSERT_EQ(d.info.displays.size(), 1u);
  EXPECT_EQ(d.info.displays[0], (protocol::Display{0, "Test pattern", 320, 200, 1.0f, true}));
  EXPECT_EQ(d.info.active_display, 0u);
  EXPECT_TRUE(d.info.control_allowed);
  EXPECT_EQ(d.bounds.at(0), (capture::Bounds{0, 0, 320, 200}));
}

TEST(SignInGate, CapsOverallAndPerAddress) {
  auto gate = std::make_shared<SignInGate>(SignInLimits{.total = 3, .per_address = 2});
  const auto a = asio::ip::make_address("10.0.0.1");
  const auto b = asio::ip::make_address("10.0.0.2");
  auto a1 = gate->enter(a);
  auto a2 = gate->enter(a);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(gate->enter(a));
  // The third place of three. The next attempt from b is its second, within its own cap of two, so
  // only the total can refuse it.
  auto b1 = gate->enter(b);
  ASSERT_TRUE(b1);
  EXPECT_FALSE(gate->enter(b));  // overall cap
  // Destroying a ticket gives its place back: 3 pending become 2.
  a1.reset();
  EXPECT_EQ(gate->pending(), 2u);
  // Pending goes to 3 and back to 2 with the first release. If the second one counted as well it
  // would show 1, and the gate would later admit one too many.
  auto b2 = gate->enter(b);
  EXPECT_TRUE(b2);
  b2->release();
  b2->release();  // once only
  EXPECT_EQ(gate->pending(), 2u);
}

}  // namespace
}  // namespace tervalon::session::host
