#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "host_fixture.h"
#include "tervalon/config/config.h"
#include "tervalon/config/totp.h"

namespace tervalon::session::host::testing {
namespace {

using Kind = transport::CloseCause::Kind;

constexpr const char* kPermanent = "correct horse";

std::string permanent_phc() {
  config::DeviceConfig cfg;
  EXPECT_TRUE(cfg.set_permanent_password(kPermanent));
  return *cfg.permanent_password_hash;
}

class SignIn : public HostFixture {
 protected:
  void expect_closed(Controller& c, std::uint64_t code, std::string_view reason) {
    auto cause = closed(c);
    EXPECT_EQ(cause.kind, Kind::PeerClosed) << cause.to_string();
    EXPECT_EQ(cause.code, code);
    EXPECT_EQ(cause.reason, reason);
  }
  void expect_auth_failed_from(const Controller& c, std::size_t count = 1) {
    auto failed = events->all<event::AuthFailed>();
    ASSERT_EQ(failed.size(), count);
    for (auto& f : failed) EXPECT_EQ(f.addr, c.local);
  }

  // A controller node on another loopback address: another source to the host.
  transport::Node& node_at(const std::string& ip) {
    auto node =
        transport::Node::bind(io_.get_executor(), udp::endpoint(asio::ip::make_address(ip), 0));
    EXPECT_TRUE(node) << node.error().to_string();
    return other_nodes_.emplace_back(std::move(*node));
  }
  Controller dial_from(transport::Node& node) {
    Controller c;
    c.local = *node.local_addr();
    auto conn = try_dial(node);
    EXPECT_TRUE(conn) << conn.error().to_string();
    c.conn = std::move(*conn);
    return c;
  }
  Result<std::unique_ptr<transport::Connection>> try_dial(transport::Node& node) {
    return run(node.endpoint().connect(host_addr(), std::string(transport::kPeerServerName)));
  }
  // A connection that the host closes at once, before any sign-in: the close may reach the
  // controller before its side of the handshake has finished, or after.
  void expect_refused_at_once(transport::Node& node, std::string_view reason) {
    auto conn = try_dial(node);
    const auto want = fmt::format("closed by peer (code 1): {}", reason);
    if (!conn) {
      EXPECT_EQ(conn.error().to_string(), want);
      return;
    }
    auto cause = run([](transport::Connection* c) -> Task<transport::CloseCause> {
      co_return co_await c->closed();
    }((*conn).get()));
    EXPECT_EQ(cause.to_string(), want);
  }
  std::deque<transport::Node> other_nodes_;
};

TEST_F(SignIn, WrongPasswordIsRefusedWithCodeOneAndReported) {
  start();
  auto c = dial();
  auto r = prove(c, 7, "wrong-one");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Wrong password");
  expect_closed(c, 1, "Wrong password");
  expect_auth_failed_from(c);
  EXPECT_TRUE(events->all<event::Connected>().empty());
}

TEST_F(SignIn, VersionGateComesAfterThePasswordProof) {
  start();
  {
    auto c = dial();
    ASSERT_TRUE(prove(c, 1, kOneTime));
    expect_closed(c, 3, kTooOld);
  }
  {
    auto c = dial();
    ASSERT_FALSE(prove(c, 1, "wrong-one"));
    expect_closed(c, 1, "Wrong password");
  }
  EXPECT_TRUE(events->all<event::Connected>().empty());
  EXPECT_EQ(events->all<event::AuthFailed>().size(), 1u);
}

TEST_F(SignIn, NewControllerMustSendItsCodeMessage) {
  options().timing.two_factor = 300ms;
  start();
  {
    // Nothing within the limit.
    auto c = dial();
    ASSERT_TRUE(prove(c, 7, kOneTime));
    expect_closed(c, 1, kSignInUnfinished);
  }
  {
    // Something else instead.
    auto c = dial();
    ASSERT_TRUE(prove(c, 7, kOneTime));
    send(c, protocol::ChatMessage{"hi", 0});
    expect_closed(c, 1, kSignInUnfinished);
  }
  EXPECT_TRUE(events->all<event::AuthFailed>().empty());
  EXPECT_TRUE(events->all<event::Connected>().empty());
}

TEST_F(SignIn, OneTimeSignInIgnoresTheCodeAndOlderControllersSendNone) {
  start();
  auto a = admitted(7, std::string("not a code"));
  auto info = next<protocol::DisplayInfo>(a);
  ASSERT_TRUE(info);
  auto b = admitted(6, std::nullopt);
  ASSERT_TRUE(next<protocol::DisplayInfo>(b));
  EXPECT_EQ(events->all<event::Connected>().size(), 2u);
}

struct TwoFactorCase {
  const char* name;
  std::uint32_t version;
  std::string code;  // "{now}" is the current code
  std::string_view refusal;
  bool auth_failed;
};

class TwoFactor : public SignIn, public ::testing::WithParamInterface<TwoFactorCase> {};

TEST_P(TwoFactor, Refusals) {
  const auto& tc = GetParam();
  const std::string secret = config::totp::generate_secret();
  passwords.permanent = permanent_phc();
  passwords.two_factor = secret;
  start();
  auto c = dial();
  ASSERT_TRUE(prove(c, tc.version, kPermanent));
  if (tc.version >= 7) send(c, protocol::TwoFactor{tc.code});
  expect_closed(c, 1, tc.refusal);
  EXPECT_EQ(events->all<event::AuthFailed>().size(), tc.auth_failed ? 1u : 0u);
  if (tc.auth_failed) expect_auth_failed_from(c);
}

INSTANTIATE_TEST_SUITE_P(Host, TwoFactor,
                         ::testing::Values(TwoFactorCase{"OldController", 6, "",
                                                         kNeedsTwoFactorUpdate, false},
                                           TwoFactorCase{"Empty", 7, " \t", kEnterCode, false},
                                           TwoFactorCase{"Wrong", 7, "000000x", kWrongCode, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignIn, TwoFactorCodeIsAcceptedOnceAcrossSessions) {
  const std::string secret = config::totp::generate_secret();
  passwords.permanent = permanent_phc();
  passwords.two_factor = secret;
  // A time far ahead of any step an earlier test in this process accepted; the guard is put back
  // afterwards, so that later tests in the same process can use the current code.
  struct Restore {
    std::uint64_t step = LAST_CODE_STEP.load();
    ~Restore() { LAST_CODE_STEP.store(step); }
  } restore;
  unix_seconds = config_time() + 10'000'000;
  start();
  const auto code = *config::totp::code_at(secret, unix_seconds / config::totp::kPeriod);

  auto first = dial();
  ASSERT_TRUE(prove(first, 7, kPermanent));
  send(first, protocol::TwoFactor{code});
  auto info = next<protocol::DisplayInfo>(first);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->control_allowed);

  auto second = dial();
  ASSERT_TRUE(prove(second, 7, kPermanent));
  send(second, protocol::TwoFactor{code});
  expect_closed(second, 1, kCodeReplayed);

  // An earlier step than the one accepted is refused the same way.
  auto third = dial();
  ASSERT_TRUE(prove(third, 7, kPermanent));
  send(third, protocol::TwoFactor{*config::totp::code_at(secret, unix_seconds / 30 - 1)});
  expect_closed(third, 1, kCodeReplayed);
  EXPECT_TRUE(events->all<event::AuthFailed>().empty());
}

TEST_F(SignIn, PermanentSignInIsNeverPutToTheUser) {
  passwords.permanent = permanent_phc();
  bool asked = false;
  options().approve = [&asked](protocol::Hello, Endpoint, AskingFn) -> Task<Decision> {
    asked = true;
    co_return Decision::Deny;
  };
  start();
  auto c = dial();
  ASSERT_TRUE(prove(c, 6, kPermanent));
  auto info = next<protocol::DisplayInfo>(c);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->control_allowed);
  EXPECT_FALSE(asked);
}

TEST_F(SignIn, UnreadablePermanentPasswordGivesNoSecondRound) {
  passwords.permanent = "not a phc string";
  start();
  auto c = dial();
  auto r = prove(c, 7, kPermanent);
  ASSERT_FALSE(r);
  expect_closed(c, 1, "Wrong password");
}

// ---- approval ----

class Approval : public SignIn {
 protected:
  void answer(std::optional<Decision> d, std::chrono::milliseconds after = 0ms) {
    options().approve = [d, after, seen = seen_](protocol::Hello hello, Endpoint addr,
                                                 AskingFn) -> Task<Decision> {
      {
        std::lock_guard lock(seen->mu);
        seen->hellos.push_back(hello);
        seen->addrs.push_back(addr);
      }
      if (!d) {
        // Never answers.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      if (after > 0ms) {
        asio::steady_timer t(co_await asio::this_coro::executor, after);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return d.value_or(Decision::Deny);
    };
  }
  struct Seen {
    std::mutex mu;
    std::vector<protocol::Hello> hellos;
    std::vector<Endpoint> addrs;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(Approval, FullControlAdmitsWithControl) {
  answer(Decision::FullControl);
  start();
  auto c = admitted();
  auto info = next<protocol::DisplayInfo>(c);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->control_allowed);
  ASSERT_EQ(info->displays.size(), 1u);
  EXPECT_EQ(info->displays[0].name, "Test pattern");
  EXPECT_EQ(info->displays[0].width, 64u);
  EXPECT_EQ(info->active_display, 0u);
  auto connected = events->wait_for<event::Connected>();
  ASSERT_TRUE(connected);
  EXPECT_TRUE(connected->control);
  EXPECT_EQ(connected->addr, c.local);
  EXPECT_EQ(connected->hello.device_name, "Desk");
  std::lock_guard lock(seen_->mu);
  ASSERT_EQ(seen_->addrs.size(), 1u);
  EXPECT_EQ(seen_->addrs[0], c.local);
}

TEST_F(Approval, DeclinedAndUnansweredAreClosedWithCodeTwo) {
  answer(Decision::Deny);
  start();
  auto c = admitted();
  expect_closed(c, 2, kDeclined);
  EXPECT_TRUE(events->all<event::Connected>().empty());
}

TEST_F(Approval, AnAnswerAfterTheLimitIsIgnored) {
  answer(Decision::FullControl, 1500ms);  // the limit is 300 ms here
  start();
  auto c = admitted();
  expect_closed(c, 2, kDeclined);
  EXPECT_TRUE(events->all<event::Connected>().empty());
}

TEST_F(Approval, NoAnswerIsADecline) {
  answer(std::nullopt);
  start();
  auto c = admitted();
  expect_closed(c, 2, kDeclined);
}

TEST_F(Approval, ControllerLeavingDuringTheQuestionEndsQuietly) {
  // Far beyond the test: only the controller leaving can end the wait.
  options().timing.approval = 60s;
  auto asked = std::make_shared<std::promise<void>>();
  auto dropped = std::make_shared<std::promise<void>>();
  auto asked_f = asked->get_future();
  auto dropped_f = dropped->get_future();
  options().approve = [asked, dropped](protocol::Hello, Endpoint, AskingFn) -> Task<Decision> {
    struct Dropped {
      std::shared_ptr<std::promise<void>> p;
      ~Dropped() { p->set_value(); }
    } guard{dropped};
    asked->set_value();
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return Decision::FullControl;
  };
  start();
  {
    auto c = admitted();
    ASSERT_EQ(asked_f.wait_for(5s), std::future_status::ready);
    c.conn->close(0, "bye");
  }
  // The host stops waiting for the answer once the controller is gone, and admits nobody.
  EXPECT_EQ(dropped_f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(events->wait_for<event::Connected>({}, 300ms));
  EXPECT_TRUE(events->all<event::Disconnected>().empty());
  EXPECT_TRUE(events->all<event::AuthFailed>().empty());
}

TEST_F(Approval, ViewOnlyInjectsNothing) {
  answer(Decision::ViewOnly);
  start();
  auto c = admitted();
  auto info = next<protocol::DisplayInfo>(c);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->control_allowed);
  send(c, protocol::MouseEvent{.kind = 1, .x = 0.5f, .y = 0.5f, .button = 0});
  send(c, protocol::KeyEvent{"KeyA", true, 0});
  send(c, protocol::ListDir{5, ""});
  auto listing = next<protocol::DirListing>(c);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->request_id, 5u);
  EXPECT_EQ(listing->error, kViewOnly);
  EXPECT_TRUE(listing->entries.empty());
  send(c, protocol::HostAction{1});
  auto notice = next<protocol::Notice>(c);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text, kViewOnly);
  EXPECT_TRUE(notice->toast);
  EXPECT_TRUE(injections->snapshot().empty());
  auto connected = events->wait_for<event::Connected>();
  ASSERT_TRUE(connected);
  EXPECT_FALSE(connected->control);
}

// ---- limits on unfinished sign-ins ----

TEST_F(SignIn, ConnectionsStillSigningInAreCappedPerAddress) {
  options().limits.per_address = 1;
  // The host reads this clock just before it gives a new connection its place.
  auto arrivals = std::make_shared<std::atomic<int>>(0);
  options().limits.now = [arrivals] {
    ++*arrivals;
    return std::chrono::steady_clock::now();
  };
  start();
  auto idle = dial();  // holds its place: no control stream yet
  for (const auto end = std::chrono::steady_clock::now() + 1min; *arrivals == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  expect_refused_at_once(controller_node(), kBusy);
  // The first one's place is freed once it is signed in.
  ASSERT_TRUE(prove(idle, 6, kOneTime));
  ASSERT_TRUE(next<protocol::DisplayInfo>(idle));
  // The display information can reach us before the host gives the place back; the session's
  // start comes after that.
  ASSERT_TRUE(events->wait_for<event::Connected>());
  auto third = dial();
  ASSERT_TRUE(prove(third, 6, kOneTime));
  ASSERT_TRUE(next<protocol::DisplayInfo>(third));
}

TEST_F(SignIn, SignInHasOneOverallDeadline) {
  options().timing.sign_in = 400ms;
  options().timing.control_stream = 10s;
  start();
  auto c = dial();
  expect_closed(c, 1, kSignInUnfinished);
}

TEST_F(SignIn, SessionNumbersSkipRefusedConnections) {
  start();
  auto a = admitted(6, std::nullopt);
  ASSERT_TRUE(next<protocol::DisplayInfo>(a));
  {
    auto refused = dial();
    ASSERT_FALSE(prove(refused, 6, "nope"));
    closed(refused);
  }
  auto b = admitted(6, std::nullopt);
  ASSERT_TRUE(next<protocol::DisplayInfo>(b));
  auto connected = events->all<event::Connected>();
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[1].session, connected[0].session + 1);
}

// Sixty-four idle connections from eight addresses once took every place for sign-ins. Now a
// source's share shrinks as the places run out, and a controller from elsewhere still gets in.
TEST_F(SignIn, AFloodFromAFewAddressesLeavesRoomForAnHonestController) {
  // The flood holds its places for the whole test.
  options().timing.control_stream = 30s;
  options().timing.sign_in = 60s;
  // The refusal at random has its own test; here the honest controller must not meet it.
  options().limits.chance = [] { return 0.999; };
  start();
  const std::string busy_text = fmt::format("closed by peer (code 1): {}", kBusy);
  std::vector<std::unique_ptr<transport::Connection>> flood;
  for (int s = 2; s <= 9; ++s) {
    auto& node = node_at(fmt::format("127.0.0.{}", s));
    for (int i = 0; i < 16; ++i) {
      auto conn = try_dial(node);
      if (conn) {
        flood.push_back(std::move(*conn));
      } else {
        EXPECT_EQ(conn.error().to_string(), busy_text);
      }
    }
  }
  const auto holding = [&] {
    std::size_t n = 0;
    for (auto& c : flood) {
      auto cause = c->close_cause();
      if (!cause) {
        ++n;
      } else {
        EXPECT_EQ(cause->to_string(), busy_text);
      }
    }
    return n;
  };
  // The host's answers to the last ones may still be on their way: wait until none comes.
  auto held = holding();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(500ms);
    const auto now = holding();
    if (now == held) break;
    held = now;
  }
  EXPECT_GE(held, 32u);  // the flood did take places
  EXPECT_LT(held, 56u);  // but left room

  auto honest = admitted();
  auto info = next<protocol::DisplayInfo>(honest);
  ASSERT_TRUE(info);
  EXPECT_TRUE(events->wait_for<event::Connected>());
  // Still there: the flood was not simply over.
  EXPECT_EQ(holding(), held);
}

// A code that is none of the three the host accepts at `unix_seconds`.
std::string a_wrong_code(const std::string& secret, std::uint64_t unix_seconds) {
  const auto step = unix_seconds / config::totp::kPeriod;
  for (std::string guess : {"000000", "111111", "222222", "333333"}) {
    bool valid = false;
    for (auto s : {step - 1, step, step + 1}) valid |= *config::totp::code_at(secret, s) == guess;
    if (!valid) return guess;
  }
  return "444444";
}

TEST_F(SignIn, FailedSignInsLockTheirAddressOutForLongerEachTime) {
  const std::string secret = config::totp::generate_secret();
  passwords.permanent = permanent_phc();
  passwords.two_factor = secret;
  auto elapsed = std::make_shared<std::atomic<std::int64_t>>(0);  // seconds on the host's clock
  // The connection that waits through the failures keeps its place meanwhile.
  options().timing.control_stream = 30s;
  options().timing.sign_in = 60s;
  options().limits.now = [elapsed] {
    return std::chrono::steady_clock::time_point{} + 1000h + std::chrono::seconds(elapsed->load());
  };
  start();
  const auto wrong_password = [&] {
    auto c = dial();
    ASSERT_FALSE(prove(c, 7, "wrong-one"));
    expect_closed(c, 1, kWrongPassword);
  };
  const auto wrong_code = [&] {
    auto c = dial();
    ASSERT_TRUE(prove(c, 7, kPermanent));
    send(c, protocol::TwoFactor{a_wrong_code(secret, unix_seconds)});
    expect_closed(c, 1, kWrongCode);
  };
  const auto signs_in = [&](Controller c) {
    ASSERT_TRUE(prove(c, 7, kOneTime));
    send(c, protocol::TwoFactor{""});
    EXPECT_TRUE(next<protocol::DisplayInfo>(c));
  };

  // Connected before the lockout, it is refused once it starts signing in.
  auto waiting = dial();
  // Wrong passwords and wrong two-factor codes count alike.
  for (int i = 0; i < 3; ++i) wrong_password();
  for (int i = 0; i < 2; ++i) wrong_code();
  expect_refused_at_once(controller_node(), std::string(kLockedOut) + ": try again in 1 minute");
  ASSERT_FALSE(prove(waiting, 7, kOneTime));
  expect_closed(waiting, 1, locked_out_text(60s));
  // Another address is not locked out.
  signs_in(dial_from(node_at("127.0.0.2")));

  *elapsed += 60;
  signs_in(dial());
  // The next lockout is twice as long.
  for (int i = 0; i < 5; ++i) wrong_password();
  expect_refused_at_once(controller_node(), locked_out_text(120s));
  *elapsed += 60;
  expect_refused_at_once(controller_node(), locked_out_text(60s));
  *elapsed += 60;
  signs_in(dial());
  // Each failure was still reported, for the one-time password's renewal.
  EXPECT_EQ(events->all<event::AuthFailed>().size(), 10u);
}

// Wrong permanent passwords from many addresses at once are checked in turns that all sources
// share: ten at once, then one per 1.2 s. The rightful user still gets in afterwards.
TEST_F(SignIn, PermanentPasswordGuessesFromManyAddressesWaitForTurns) {
  passwords.permanent = permanent_phc();
  options().timing.failure_pause = 10ms;
  start();
  constexpr std::size_t kGuessers = GuessBudget::kBurst + 4;
  std::vector<Controller> guessers;
  guessers.reserve(kGuessers);
  for (std::size_t i = 0; i < kGuessers; ++i)
    guessers.push_back(dial_from(node_at(fmt::format("127.0.0.{}", 10 + i))));
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::future<Result<protocol::Hello>>> answers;
  for (auto& g : guessers)
    answers.push_back(std::async(std::launch::async, [&] { return prove(g, 7, "wrong-one"); }));
  for (auto& a : answers) {
    auto r = a.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), kWrongPassword);
  }
  // The four beyond the first ten waited for four refills.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4 * GuessBudget::kRefill);
  EXPECT_EQ(events->all<event::AuthFailed>().size(), kGuessers);

  auto user = dial_from(node_at("127.0.0.40"));
  ASSERT_TRUE(prove(user, 7, kPermanent));
  send(user, protocol::TwoFactor{""});
  EXPECT_TRUE(next<protocol::DisplayInfo>(user));
}

}  // namespace
}  // namespace tervalon::session::host::testing
