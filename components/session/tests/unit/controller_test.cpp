// The controller side against a scripted host on an in-memory connection pair: sign-in, version
// gates, the session's tasks and its commands.
#include "tervalon/session/controller.h"

#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tervalon/services/testing/memory_clipboard.h"
#include "tervalon/session/testing/scripted_host.h"
#include "tervalon/transport/control.h"
#include "tervalon/transport/framing.h"
#include <set>
#include "tervalon/transport/stream_types.h"
#include "tervalon/transport/testing/memory.h"

namespace tervalon::session::controller {
namespace {

using namespace std::chrono_literals;
using protocol::Payload;
using testing::HostSide;
using testing::ScriptedHost;
using transport::testing::MemoryConnection;
using transport::testing::run;

// Shared by host_of and the default of sign_in, so signing in succeeds unless a test passes
// another password.
constexpr std::string_view kPassword = "abcd2345";

// The ID is what the host claims about itself in its greeting. A test that wants a mismatch
// changes it here or sets expected_device_id on the controller's side.
ScriptedHost host_of(std::uint32_t version, std::string id = "123456789") {
  return ScriptedHost{testing::host_hello(version, std::move(id)), {std::string(kPassword), {}, {}}};
}

// Holds both ends of the connection and the loop they run on. No thread runs io in the background:
// the scripted host and the session's tasks move on only while the test is inside run(), directly
// or through a helper such as next_event or run_until. A test that waits on something without
// going through io would wait for ever.
class ControllerTest : public ::testing::Test {
 protected:
  // ctrl_raw has to be taken before the move, which leaves pair.first empty. The process ID in the
  // folder name keeps test processes that run side by side apart; tests within one process share
  // the name, one after the other.
  ControllerTest() {
    auto pair = transport::testing::make_connection_pair();
    ctrl_raw = pair.first.get();
    ctrl = std::move(pair.first);
    host = std::move(pair.second);
    dir = std::filesystem::temp_directory_path() /
          fmt::format("tervalon-controller-test-{}", ::getpid());
    std::filesystem::create_directories(dir);
  }
  // The session goes first, so that it is gone before the folder it downloads into is removed. The
  // error_code form of remove_all reports a failure through ec, where the other form would throw
  // out of a destructor.
  ~ControllerTest() override {
    started.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Only the test of an unanswered listing waits out the limit.
  std::chrono::milliseconds list_limit = 60s;

  // Read once, when connect() starts the session: a test that wants another list_limit must set it
  // before that. The reason wait and the clipboard poll are short to keep the tests quick.
  Options options() {
    Options o;
    o.runtime = Runtime{io.get_executor(), &pool};
    o.download_dir = dir / "downloads";
    std::filesystem::create_directories(*o.download_dir);
    o.list_limit = list_limit;
    o.close_reason_wait = 300ms;
    o.clipboard_timing.poll_interval = 10ms;
    return o;
  }

  // The defaults match host_of, with an empty two-factor code. The 32 bytes of 3 differ from the
  // host's 32 bytes of 7, so the two identities cannot be mistaken for each other.
  SignIn sign_in(std::string code = "", std::string password = std::string(kPassword)) {
    SignIn s;
    s.hello = session::hello("987654321", "controller-box", std::vector<std::uint8_t>(32, 3));
    s.password = std::move(password);
    s.code = std::move(code);
    return s;
  }

  // Records the stages in the order they are reported, repeats included, so a test can compare the
  // whole sequence. The callback holds this and must not outlive the fixture.
  ProgressFn progress() {
    return [this](std::uint8_t stage) { stages.push_back(stage); };
  }

  // Drives io until the sign-in succeeds or fails. The host's script must already be spawned on
  // io, or nobody answers the controller.
  Result<Started> connect(SignIn s) {
    return run(io, start(ctrl, std::nullopt, std::move(s), progress(), Route::direct(ctrl->remote_address()),
                         options()));
  }

  // A host that signs in and sends `display`; its control stream stays in `side`.
  void spawn_host(ScriptedHost h, protocol::DisplayInfo display = testing::one_display(true)) {
    // The closure is kept in a member because a coroutine lambda reads its captures from the
    // closure, not from its own frame: a temporary would be gone at the first suspension. For the
    // same reason host_script must not be assigned again while an earlier script is still running.
    host_script = [this, h, display]() -> Task<void> {
      auto s = co_await testing::host_sign_in(*host, h);
      if (s) {
        Payload p = display;
        auto sent = co_await s->control.sender.send_payload(std::move(p));
        EXPECT_TRUE(sent) << sent.error().to_string();
        side.emplace(std::move(*s));
      } else {
        host_error = s.error().to_string();
      }
    };
    asio::co_spawn(io, host_script(), asio::detached);
  }

  // Signs in to a host of `version` and keeps the session.
  void open_session(std::uint32_t version, bool control_allowed = true) {
    // The script is queued before connect() runs the loop. Afterwards started holds the session
    // and side the host's control stream, which next_event, host_recv and host_send depend on.
    spawn_host(host_of(version), testing::one_display(control_allowed));
    auto r = connect(sign_in());
    ASSERT_TRUE(r) << r.error().to_string();
    started.emplace(std::move(*r));
    ASSERT_TRUE(side);
  }

  ControllerSession& session() { return *started->session; }

  // Folds two outcomes into one: a minute without an event and a queue that has ended both give
  // nullopt. A test that has to tell them apart calls with_timeout itself, as
  // WithoutVideoTheAcceptorReportsTheEnd does.
  std::optional<ControllerEvent> next_event() {
    return run(io, async::with_timeout(started->events.recv(), 60s)).value_or(std::nullopt);
  }

  // Runs the io until `done` holds, for a minute at most.
  template <class Pred>
  void run_until(Pred done) {
    // Sleeping on io is what lets the other coroutines work between two looks at the condition.
    // Running out of time is not reported, so the caller has to check the condition again
    // afterwards.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         !done() && std::chrono::steady_clock::now() < end;)
      run(io, async::sleep_for(5ms));
  }

  // A failed read is recorded and turned into a placeholder notice. It differs from what the tests
  // expect, so their comparison fails too, and no missing payload is dereferenced.
  Payload host_recv() {
    auto p = run(io, side->control.receiver.expect());
    EXPECT_TRUE(p) << p.error().to_string();
    return p ? std::move(*p) : Payload{protocol::Notice{"<nothing>"}};
  }
  void host_send(Payload p) {
    auto s = run(io, side->control.sender.send_payload(std::move(p)));
    ASSERT_TRUE(s) << s.error().to_string();
  }

  // Members are destroyed in reverse order, so io and pool outlast the session in started, which
  // was given an executor of the one and a pointer to the other.
  asio::io_context io;
  // A single thread, so one blocking job occupies the whole pool.
  // UploadWalksFoldersOnTheBlockingPool depends on that.
  asio::thread_pool pool{1};
  // Not owning, and valid while ctrl keeps the connection alive. It is kept for end_abruptly,
  // since ctrl itself is held as a plain transport::Connection.
  MemoryConnection* ctrl_raw = nullptr;
  std::shared_ptr<transport::Connection> ctrl;
  std::unique_ptr<MemoryConnection> host;
  std::filesystem::path dir;
  std::vector<std::uint8_t> stages;
  std::function<Task<void>()> host_script;
  // Empty until a script has signed in and handed over its stream, so host_recv and host_send may
  // not be used before that.
  std::optional<HostSide> side;
  // Why the host's sign-in failed in spawn_host; empty when it did not fail.
  std::string host_error;
  std::optional<Started> started;
};

// --- sign-in -----------------------------------------------------------------------------------

struct TwoFactorCase {
  std::uint32_t host_version;
  std::string typed;
  std::optional<std::string> sent;  // none: no TwoFactor at all
};

class TwoFactorTest : public ControllerTest, public ::testing::WithParamInterface<TwoFactorCase> {};

// Two things are checked per host version: what the host received as the code, and which stages
// the controller reported on the way.
TEST_P(TwoFactorTest, CodeIsSentTrimmedOnlyToHostsThatTakeIt) {
  const auto& c = GetParam();
  // The host reads the next payload itself so a missing TwoFactor shows up as DisplayInfo
  // being asked for without one.
  std::optional<protocol::TwoFactor> got;
  host_script = [&]() -> Task<void> {
    // Asking for the code is harmless below version 7, where host_sign_in skips the read and
    // leaves two_factor empty. That is how the cases for 6 and 2 end with no code at all.
    auto s = co_await testing::host_sign_in(*host, host_of(c.host_version), true);
    if (!s) co_return;
    got = s->two_factor;
    Payload p = testing::one_display(true);
    co_await s->control.sender.send_payload(std::move(p));
    side.emplace(std::move(*s));
  };
  asio::co_spawn(io, host_script(), asio::detached);
  auto r = connect(sign_in(c.typed));
  ASSERT_TRUE(r) << r.error().to_string();
  if (c.sent) {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, *c.sent);
  } else {
    EXPECT_FALSE(got);
  }
  // A host that can say when it asks its user said nothing: the controller does not wait on it.
  if (c.host_version >= kAskingVersion)
    EXPECT_EQ(stages, (std::vector<std::uint8_t>{kStageAuthenticating}));
  else
    EXPECT_EQ(stages, (std::vector<std::uint8_t>{kStageAuthenticating, kStageWaiting}));
  EXPECT_EQ(r->session->peer().protocol_version, c.host_version);
  EXPECT_EQ(r->session->display(), testing::one_display(true));
}

INSTANTIATE_TEST_SUITE_P(Versions, TwoFactorTest,
                         ::testing::Values(TwoFactorCase{7, "", std::string("")},
                                           TwoFactorCase{7, "  123 456 \t", std::string("123 456")},
                                           TwoFactorCase{8, "654321", std::string("654321")},
                                           TwoFactorCase{7, "\u00A0123456\u00A0",
                                                         std::string("123456")},
                                           TwoFactorCase{7, "\u2003\u3000123\u2003456\r\n",
                                                         std::string("123\u2003456")},
                                           TwoFactorCase{7, "\n\t\u3000\u2028\u00A0",
                                                         std::string("")},
                                           TwoFactorCase{7, "\u200B123456\u205F",
                                                         std::string("\u200B123456")},
                                           TwoFactorCase{6, "123456", std::nullopt},
                                           TwoFactorCase{2, "123456", std::nullopt}));

// Pins the version at 8. Both sides' versions count for some steps, so raising it can change what
// the tests against the newest hosts see.
TEST_F(ControllerTest, HelloCarriesThisBuildsVersionAndTheGivenIdentity) {
  auto h = session::hello("111222333", "box", std::vector<std::uint8_t>(32, 9));
  EXPECT_EQ(h.device_id, "111222333");
  EXPECT_EQ(h.device_name, "box");
  EXPECT_EQ(h.os, "linux");
  EXPECT_EQ(h.protocol_version, 8u);
  EXPECT_EQ(h.identity_public_key, std::vector<std::uint8_t>(32, 9));
  EXPECT_LE(h.mac_addresses.size(), 4u);
}

// The text comes from the close that host_sign_in makes on a refusal. The controller has to prefer
// that reason to the failure of its own step, and host_error shows that the host ended on its
// refusal branch.
TEST_F(ControllerTest, WrongPasswordIsTheHostsReason) {
  spawn_host(host_of(7));
  auto r = connect(sign_in("", "wrong-pass"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Wrong password");
  EXPECT_EQ(host_error, "refused");
}

// Version 1 is just below the oldest host that TwoFactorTest signs in to, which is 2. The password
// is right, so the version is the only ground for refusing.
TEST_F(ControllerTest, HostTooOldIsRefused) {
  spawn_host(host_of(1));
  auto r = connect(sign_in("123456"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kTooOld);
}

TEST_F(ControllerTest, DeclineWhileWaitingGivesTheHostsReason) {
  host_script = [&]() -> Task<void> {
    auto s = co_await testing::host_sign_in(*host, host_of(7));
    if (!s) co_return;
    // Leaves the controller time to finish its own steps and start waiting for the display list.
    // Closing at once could come before the waiting stage is reported, and the stages below would
    // differ.
    co_await async::sleep_for(20ms);
    host->close(2, "The partner declined the connection");
  };
  asio::co_spawn(io, host_script(), asio::detached);
  auto r = connect(sign_in());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "The partner declined the connection");
  EXPECT_EQ(stages, (std::vector<std::uint8_t>{kStageAuthenticating, kStageWaiting}));
}

TEST_F(ControllerTest, AHostOfVersion8SaysWhenItAsksItsUser) {
  host_script = [&]() -> Task<void> {
    auto s = co_await testing::host_sign_in(*host, host_of(kAskingVersion));
    if (!s) co_return;
    // This message is what brings the waiting stage here. The version 8 case of TwoFactorTest
    // leaves it out and sees only the authenticating stage.
    Payload asking = protocol::Control{static_cast<std::int32_t>(protocol::ControlKind::AskingUser), 0};
    co_await s->control.sender.send_payload(std::move(asking));
    Payload p = testing::one_display(true);
    co_await s->control.sender.send_payload(std::move(p));
    side.emplace(std::move(*s));
  };
  asio::co_spawn(io, host_script(), asio::detached);
  auto r = connect(sign_in());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(stages, (std::vector<std::uint8_t>{kStageAuthenticating, kStageWaiting}));
  EXPECT_EQ(r->session->display(), testing::one_display(true));
}

// "bye" with code 0 is the ordinary goodbye and tells the user nothing, so the error of the
// interrupted step is kept. Its wording belongs to that step; the test only asks that there is
// some.
TEST_F(ControllerTest, ByeDuringSignInKeepsTheStepsFailure) {
  host_script = [&]() -> Task<void> {
    auto s = co_await testing::host_sign_in(*host, host_of(7));
    if (!s) co_return;
    host->close(0, "bye");
  };
  asio::co_spawn(io, host_script(), asio::detached);
  auto r = connect(sign_in());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string(), "bye");
  EXPECT_FALSE(r.error().to_string().empty());
}

// The close code is 1, as for a wrong password, but the text is different and must arrive
// unchanged: the controller may not derive its message from the code.
TEST_F(ControllerTest, TwoFactorRefusalTextReachesTheUser) {
  constexpr std::string_view kText = "Enter the two-factor code from the authenticator app";
  host_script = [&]() -> Task<void> {
    auto s = co_await testing::host_sign_in(*host, host_of(7));
    if (!s) co_return;
    host->close(1, kText);
  };
  asio::co_spawn(io, host_script(), asio::detached);
  auto r = connect(sign_in());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kText);
}

// A notice is ordinary traffic once the session runs, but during sign-in the display list has to
// come first. The expected text is built with debug_text as well, so a change in that format does
// not break the test.
TEST_F(ControllerTest, NoticeBeforeDisplayInfoFailsSignIn) {
  host_script = [&]() -> Task<void> {
    auto s = co_await testing::host_sign_in(*host, host_of(7));
    if (!s) co_return;
    Payload p = protocol::Notice{"hello there", false, false};
    co_await s->control.sender.send_payload(std::move(p));
    side.emplace(std::move(*s));
  };
  asio::co_spawn(io, host_script(), asio::detached);
  auto r = connect(sign_in());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "expected DisplayInfo, got " +
                protocol::debug_text(Payload{protocol::Notice{"hello there", false, false}}));
}

// The controller compares the IDs before it confirms the password exchange, so a computer that
// answers under another ID gets no proof that the password was right. The message shows IDs in
// groups of three digits, so 555666777 reads 555 666 777.
TEST_F(ControllerTest, HostWithAnotherDeviceIdGetsNoConfirmation) {
  std::optional<std::string> host_failure;
  host_script = [&]() -> Task<void> {
    auto s = co_await testing::host_sign_in(*host, host_of(7, "555666777"));
    host_failure = s ? std::string("signed in") : s.error().to_string();
  };
  asio::co_spawn(io, host_script(), asio::detached);
  auto s = sign_in();
  s.expected_device_id = "123 456 789";
  auto r = connect(std::move(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "The computer that answered is not 123 456 789 (it says it is 555 666 777); not signing in");
  // No confirmation reached the host: its exchange ended without one.
  run_until([&] { return host_failure.has_value(); });
  ASSERT_TRUE(host_failure);
  EXPECT_NE(*host_failure, "signed in");
  EXPECT_EQ(host->close_cause()->kind, transport::CloseCause::Kind::PeerClosed);
}

// Separators in the expected ID do not count: 123-456-789 matches a host that calls itself
// 123456789.
TEST_F(ControllerTest, MatchingDeviceIdSignsIn) {
  spawn_host(host_of(7, "123456789"));
  auto s = sign_in();
  s.expected_device_id = "123-456-789";
  auto r = connect(std::move(s));
  ASSERT_TRUE(r) << r.error().to_string();
}

// --- text as key strokes ------------------------------------------------------------------------

std::vector<std::string> strokes(std::string_view text) {
  std::vector<std::string> out;
  // Writes a stroke as its key code with + for down and - for up, so typing "i" gives KeyI+ and
  // KeyI-. The modifiers must be zero because Shift travels as a key of its own.
  for (const auto& k : text_as_key_strokes(text)) {
    EXPECT_EQ(k.modifiers, 0u);
    out.push_back(k.code + (k.down ? "+" : "-"));
  }
  return out;
}

TEST(TextAsKeyStrokes, FollowsTheUsLayout) {
  // Shift is pressed and released around one character at a time and is not held across
  // neighbours. "H" and "!" therefore have their own pair, and the "i" between them is typed
  // without it.
  EXPECT_THAT(strokes("Hi!"),
              ::testing::ElementsAre("ShiftLeft+", "KeyH+", "KeyH-", "ShiftLeft-", "KeyI+", "KeyI-",
                                     "ShiftLeft+", "Digit1+", "Digit1-", "ShiftLeft-"));
  // Characters without a mapping give no strokes at all, not a substitute. That includes some that
  // a US keyboard does have, such as ^ and ~, as well as the carriage return.
  EXPECT_TRUE(strokes("é^`{|}~\r\x01").empty());
  EXPECT_THAT(strokes("\t\n 0"), ::testing::ElementsAre("Tab+", "Tab-", "Enter+", "Enter-", "Space+",
                                                        "Space-", "Digit0+", "Digit0-"));
  const std::vector<std::pair<char, std::string>> plain = {
      {'\'', "Quote"}, {',', "Comma"},       {'-', "Minus"},     {'.', "Period"},
      {'/', "Slash"},  {';', "Semicolon"},   {'=', "Equal"},     {'[', "BracketLeft"},
      {'\\', "Backslash"}, {']', "BracketRight"}};
  for (const auto& [c, code] : plain)
    EXPECT_THAT(strokes(std::string(1, c)), ::testing::ElementsAre(code + "+", code + "-")) << c;
  // These need Shift around the same key codes as the plain table or the digits: '"' is Shift with
  // Quote, '@' is Shift with Digit2.
  const std::vector<std::pair<char, std::string>> shifted = {
      {'"', "Quote"}, {'<', "Comma"},  {'_', "Minus"},  {'>', "Period"}, {'?', "Slash"},
      {':', "Semicolon"}, {'+', "Equal"}, {'@', "Digit2"}, {'#', "Digit3"}, {'$', "Digit4"},
      {'%', "Digit5"}, {'&', "Digit7"}, {'*', "Digit8"}, {'(', "Digit9"}, {')', "Digit0"}};
  for (const auto& [c, code] : shifted)
    EXPECT_THAT(strokes(std::string(1, c)),
                ::testing::ElementsAre("ShiftLeft+", code + "+", code + "-", "ShiftLeft-"))
        << c;
}

TEST_F(ControllerTest, TextGoesAsKeysBelowVersionFour) {
  open_session(3);
  session().send(protocol::TextInput{"a!"});
  session().send(protocol::MouseEvent{0, 0.5f, 0.25f, 0, 0, 0});
  std::vector<Payload> got;
  // Seven messages: two for "a", four for "!" with its Shift, and the mouse event. The mouse event
  // coming last shows that text turned into keys keeps its place among other input.
  for (int i = 0; i < 7; ++i) got.push_back(host_recv());
  EXPECT_EQ(got[0], Payload(protocol::KeyEvent{"KeyA", true, 0}));
  EXPECT_EQ(got[1], Payload(protocol::KeyEvent{"KeyA", false, 0}));
  EXPECT_EQ(got[2], Payload(protocol::KeyEvent{"ShiftLeft", true, 0}));
  EXPECT_EQ(got[5], Payload(protocol::KeyEvent{"ShiftLeft", false, 0}));
  EXPECT_EQ(got[6], Payload(protocol::MouseEvent{0, 0.5f, 0.25f, 0, 0, 0}));
}

TEST_F(ControllerTest, TextGoesAsTextFromVersionFour) {
  open_session(4);
  session().send(protocol::TextInput{"Hi!"});
  EXPECT_EQ(host_recv(), Payload(protocol::TextInput{"Hi!"}));
}

// Timing decides how many repeats arrive, so the test does not count them. It removes the repeats
// that are allowed at a given point and compares what remains exactly.
TEST_F(ControllerTest, WhatIsHeldIsRepeatedUntilItIsLetGo) {
  open_session(8);
  const Payload shift = protocol::HeldInput{{"ShiftLeft"}, {}};
  // Keys come first, then mouse buttons. The 2 is the button of the mouse press sent below, which
  // is kind 1; kind 2 releases it.
  const Payload both = protocol::HeldInput{{"ShiftLeft"}, {2}};
  session().send(protocol::KeyEvent{"ShiftLeft", true, 0});
  EXPECT_EQ(host_recv(), Payload(protocol::KeyEvent{"ShiftLeft", true, 0}));
  // The first press is followed at once by what is held.
  EXPECT_EQ(host_recv(), shift);
  session().send(protocol::MouseEvent{1, 0.5f, 0.5f, 2, 0, 0});
  // The repeats carry whatever is held when they leave.
  std::vector<Payload> got;
  while (std::count(got.begin(), got.end(), both) < 2) got.push_back(host_recv());
  // Repeats naming just the key may have left before the mouse press, in any number. They are
  // dropped before comparing; what must remain is the press and the two repeats that follow it.
  std::erase(got, shift);
  EXPECT_EQ(got, (std::vector<Payload>{protocol::MouseEvent{1, 0.5f, 0.5f, 2, 0, 0}, both, both}));
  session().send(protocol::MouseEvent{2, 0.5f, 0.5f, 2, 0, 0});
  session().send(protocol::KeyEvent{"ShiftLeft", false, 0});
  // Marks the end. Input goes out in order, so once the host has read this text it has also read
  // the releases, and a repeat sent before the text would be in the list.
  session().send(protocol::TextInput{"x"});
  // Between the releases a repeat may still go; none after them.
  got.clear();
  while (got.empty() || !std::holds_alternative<protocol::TextInput>(got.back())) got.push_back(host_recv());
  // Repeats that left before a release are fine.
  const Payload up = protocol::MouseEvent{2, 0.5f, 0.5f, 2, 0, 0};
  const Payload key_up = protocol::KeyEvent{"ShiftLeft", false, 0};
  const auto mouse_up_at = std::find(got.begin(), got.end(), up);
  // Only repeats in front of the mouse release are removed. One that still named the button after
  // its release would stay in the list and fail the comparison.
  got.erase(std::remove(got.begin(), mouse_up_at, both), mouse_up_at);
  // Searched afresh because the erase above made the earlier iterators invalid. Between the two
  // releases the key alone is still held, so repeats of that are the ones allowed here.
  const auto key_up_at = std::find(got.begin(), got.end(), key_up);
  got.erase(std::remove(got.begin(), key_up_at, shift), key_up_at);
  EXPECT_EQ(got, (std::vector<Payload>{protocol::MouseEvent{2, 0.5f, 0.5f, 2, 0, 0},
                                       protocol::KeyEvent{"ShiftLeft", false, 0}, protocol::TextInput{"x"}}));
}

// --- commands and their gates -------------------------------------------------------------------

TEST_F(ControllerTest, GatesByVersionAndControl) {
  // Control is allowed, so the version is the only thing in the way. The refusals are made on this
  // side and come back as errors of the calls.
  open_session(6);
  auto a = session().action(protocol::HostActionKind::LockScreen);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(), kActionNeedsUpdate);
  auto c = session().send_chat("hi");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), kChatNeedsUpdate);
}

TEST_F(ControllerTest, VoiceAndRecordingNeedVersionSix) {
  open_session(5);
  session().start_voice(nullptr);
  auto mic = session().set_mic(true);
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().to_string(), kVoiceNeedsUpdate);
  auto rec = session().record_request(true);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().to_string(), kRecordingNeedsUpdate);
  // Recording messages from such a host are dropped, not forwarded.
  host_send(protocol::Recording{0, 5, true, "", ""});
  // Sent behind the recording message as a marker. Events keep the order of the messages, so when
  // the microphone event comes out first, the recording message before it produced none.
  host_send(protocol::AudioState{true});
  auto e = next_event();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<ControllerEvent::PeerMic>(e->value));
}

// In the wire message the first number is the step, 0 for a request and 2 for a refusal, and the
// second is the request's ID, which the answer repeats.
TEST_F(ControllerTest, RecordingRequestsTravelBothWays) {
  open_session(6);
  auto id = session().record_request(true);
  ASSERT_TRUE(id) << id.error().to_string();
  // Saved here, on the controller: save_on_host is false.
  EXPECT_EQ(host_recv(), Payload(protocol::Recording{0, *id, false, "", ""}));
  host_send(protocol::Recording{2, *id, false, "", ""});
  auto declined = next_event();
  ASSERT_TRUE(declined);
  ASSERT_TRUE(std::holds_alternative<ControllerEvent::Recording>(declined->value));
  EXPECT_EQ(std::get<ControllerEvent::Recording>(declined->value).event,
            (RecordingEvent{RecordingEvent::Declined{*id}}));

  host_send(protocol::Recording{0, 77, true, "", ""});
  auto asked = next_event();
  ASSERT_TRUE(asked && std::holds_alternative<ControllerEvent::Recording>(asked->value));
  // The host asked with save_on_host true, and the event carries false: the flag is turned round
  // to this side's point of view. The refusal sent below has it as true again, matching the
  // request.
  EXPECT_EQ(std::get<ControllerEvent::Recording>(asked->value).event,
            (RecordingEvent{RecordingEvent::Requested{77, false}}));
  session().record_respond(77, false);
  EXPECT_EQ(host_recv(), Payload(protocol::Recording{2, 77, true, "", ""}));
}

// Version 7 is new enough for actions, so the refusal comes from the missing control permission
// alone. Input has no such check on this side and still goes out.
TEST_F(ControllerTest, ViewOnlyRefusesActionsButStillSendsInput) {
  open_session(7, false);
  auto a = session().action(protocol::HostActionKind::Restart);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(), kViewOnly);
  session().send(protocol::KeyEvent{"KeyQ", true, 0});
  EXPECT_EQ(host_recv(), Payload(protocol::KeyEvent{"KeyQ", true, 0}));
}

TEST_F(ControllerTest, ChatIsCutAtFourThousandCharacters) {
  open_session(7);
  std::string text;
  // "é" takes two bytes in UTF-8, so this is 5000 characters in 10000 bytes. Cut by characters,
  // 8000 bytes remain; a cut by bytes would leave 4000 and might split a character.
  for (int i = 0; i < 5000; ++i) text += "é";
  ASSERT_TRUE(session().send_chat(text));
  auto p = host_recv();
  auto* chat = std::get_if<protocol::ChatMessage>(&p);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text.size(), 4000u * 2);
  // Guards the unit: milliseconds since 1970 have been above this bound since 2020, while a time
  // in seconds would be about a thousand times too small.
  EXPECT_GT(chat->sent_at_ms, 1'600'000'000'000);
  ASSERT_TRUE(session().action(protocol::HostActionKind::PrivacyOn));
  // The bare numbers are intended: they pin what goes over the wire, so renumbering the enums
  // would fail here even though the callers still compile.
  EXPECT_EQ(host_recv(), Payload(protocol::HostAction{3}));
  session().control(protocol::ControlKind::SetQuality, 2);
  EXPECT_EQ(host_recv(), Payload(protocol::Control{1, 2}));
}

// --- the control reader ---------------------------------------------------------------------------

TEST_F(ControllerTest, ControlReaderRoutesPayloads) {
  // Four messages go in and four events must come out in the same order. Some payloads are turned
  // into events of their own, and the rest are passed on whole as Received.
  open_session(7);
  host_send(protocol::AudioState{true});
  // Kind 4 with value 0 takes file access away. It has two effects, both checked below: the event
  // for the user interface and the session's own files().allowed().
  host_send(protocol::Control{4, 0});
  host_send(protocol::Notice{"note", false, true});
  host_send(protocol::Control{0, 1});

  auto e1 = next_event();
  ASSERT_TRUE(e1);
  ASSERT_TRUE(std::holds_alternative<ControllerEvent::PeerMic>(e1->value));
  EXPECT_TRUE(std::get<ControllerEvent::PeerMic>(e1->value).on);

  auto e2 = next_event();
  ASSERT_TRUE(e2);
  ASSERT_TRUE(std::holds_alternative<ControllerEvent::FileAccess>(e2->value));
  EXPECT_FALSE(std::get<ControllerEvent::FileAccess>(e2->value).allowed);
  EXPECT_FALSE(session().files().allowed());

  auto e3 = next_event();
  ASSERT_TRUE(e3);
  ASSERT_TRUE(std::holds_alternative<ControllerEvent::Received>(e3->value));
  EXPECT_EQ(std::get<ControllerEvent::Received>(e3->value).payload,
            Payload(protocol::Notice{"note", false, true}));

  auto e4 = next_event();
  ASSERT_TRUE(e4);
  ASSERT_TRUE(std::holds_alternative<ControllerEvent::Received>(e4->value));
  EXPECT_EQ(std::get<ControllerEvent::Received>(e4->value).payload, Payload(protocol::Control{0, 1}));
}

// --- folder listings ----------------------------------------------------------------------------

TEST_F(ControllerTest, ListingIsAnsweredByItsRequestId) {
  open_session(7);
  std::optional<Result<protocol::DirListing>> answer;
  // The closure has a name so that it outlives the coroutine, which reaches answer and the fixture
  // through it. The test must wait for the answer before it returns.
  auto ask = [&]() -> Task<void> { answer = co_await session().list_dir("/tmp"); };
  asio::co_spawn(io, ask(), asio::detached);
  auto req = host_recv();
  auto* ld = std::get_if<protocol::ListDir>(&req);
  ASSERT_TRUE(ld);
  EXPECT_EQ(ld->request_id, 1u);
  EXPECT_EQ(ld->path, "/tmp");
  protocol::DirListing listing;
  // The answer is matched by this number, not by its path. The first request of a session has
  // number 1, as checked above.
  listing.request_id = 1;
  listing.path = "/tmp";
  listing.entries.push_back({"a", false, 3, 0, "/tmp/a"});
  host_send(listing);
  run_until([&] { return answer.has_value(); });
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error().to_string();
  EXPECT_EQ(**answer, listing);
  EXPECT_EQ(session().pending_listings(), 0u);
}

TEST_F(ControllerTest, UnansweredListingTimesOutAndLeavesNoWaiter) {
  // Has to come before open_session, which is where options() reads it.
  list_limit = 300ms;
  open_session(7);
  auto r = run(io, session().list_dir(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kListingNoAnswer);
  EXPECT_EQ(session().pending_listings(), 0u);
  // The late answer is dropped without an event; the next message still arrives.
  auto req = host_recv();
  ASSERT_TRUE(std::holds_alternative<protocol::ListDir>(req));
  protocol::DirListing late;
  late.request_id = std::get<protocol::ListDir>(req).request_id;
  // Nobody waits for this number any more. The microphone message sent behind it is the marker: if
  // it gives the first event, the late listing gave none.
  host_send(late);
  host_send(protocol::AudioState{false});
  auto e = next_event();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<ControllerEvent::PeerMic>(e->value));
}

TEST_F(ControllerTest, ACancelledListingLeavesNoWaiter) {
  open_session(7);
  asio::cancellation_signal cancel;
  bool ended = false;
  // Captures nothing and takes the session as a parameter, which is copied into the coroutine's
  // frame. The coroutine therefore does not depend on the closure at all.
  auto ask = [](ControllerSession* s) -> Task<void> { (void)co_await s->list_dir("/x"); };
  asio::co_spawn(io, ask(&session()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  auto req = host_recv();
  ASSERT_TRUE(std::holds_alternative<protocol::ListDir>(req));
  EXPECT_EQ(session().pending_listings(), 1u);
  // Cancels the coroutine while it is suspended in list_dir. The entry it left in the table of
  // waiting requests has to go as it ends, or each abandoned listing would leave one behind.
  cancel.emit(asio::cancellation_type::terminal);
  run_until([&] { return bool(ended); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(session().pending_listings(), 0u);
  // Its late answer is dropped; the next listing gets its own.
  protocol::DirListing late;
  late.request_id = std::get<protocol::ListDir>(req).request_id;
  host_send(late);
  std::optional<Result<protocol::DirListing>> answer;
  auto again = [&]() -> Task<void> { answer = co_await session().list_dir("/y"); };
  asio::co_spawn(io, again(), asio::detached);
  auto next = host_recv();
  ASSERT_TRUE(std::holds_alternative<protocol::ListDir>(next));
  protocol::DirListing listing;
  // Taken from the new request, so this answer reaches the second listing, while the late one
  // above carried the number of the first.
  listing.request_id = std::get<protocol::ListDir>(next).request_id;
  listing.path = "/y";
  host_send(listing);
  run_until([&] { return answer.has_value(); });
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error().to_string();
  EXPECT_EQ((*answer)->path, "/y");
  EXPECT_EQ(session().pending_listings(), 0u);
}

TEST_F(ControllerTest, ListingEndsWithTheSession) {
  open_session(7);
  std::optional<Result<protocol::DirListing>> answer;
  auto ask = [&]() -> Task<void> { answer = co_await session().list_dir("/"); };
  asio::co_spawn(io, ask(), asio::detached);
  (void)host_recv();
  // The request has been read by now, so this ends a listing that is really waiting, long before
  // its limit of 60 s. The error must therefore be the end of the session and not the missing
  // answer.
  host->close(0, "The partner ended the session");
  run_until([&] { return answer.has_value(); });
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().to_string(), kSessionEnded);
  // A listing asked for after the end gets the same error and does not wait for an answer that
  // cannot come.
  auto again = run(io, session().list_dir("/"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), kSessionEnded);
}

// --- video and the end of the session -------------------------------------------------------------

transport::VideoPacket packet(std::uint64_t ts, bool key = false) {
  // The low byte of the timestamp is part of the data too, so packets with different small
  // timestamps differ in content and a mix-up shows in the comparison.
  return transport::VideoPacket{key, ts, 64, 48, {0, 0, 0, 1, 0x65, static_cast<std::uint8_t>(ts)}};
}

TEST_F(ControllerTest, VideoFlowsFromTheFirstStreamAndACleanEndHasNoReason) {
  open_session(7);
  auto first = run(io, transport::VideoSender::open(*host));
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = run(io, transport::VideoSender::open(*host));
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_TRUE(run(io, first->send(packet(1, true))));
  // Sent between the two packets of the first stream. If the second stream were read as well, 99
  // would turn up among the events below.
  ASSERT_TRUE(run(io, second->send(packet(99))));
  ASSERT_TRUE(run(io, first->send(packet(2))));
  // Ends the stream while the connection stays open. There is no close to take a reason from, so
  // the final event has none.
  ASSERT_TRUE(first->stream().finish());

  for (std::uint64_t ts : {1u, 2u}) {
    auto e = next_event();
    ASSERT_TRUE(e);
    ASSERT_TRUE(std::holds_alternative<ControllerEvent::Video>(e->value));
    EXPECT_EQ(std::get<ControllerEvent::Video>(e->value).packet, packet(ts, ts == 1));
  }
  auto end = next_event();
  ASSERT_TRUE(end);
  ASSERT_TRUE(std::holds_alternative<ControllerEvent::Closed>(end->value));
  EXPECT_FALSE(std::get<ControllerEvent::Closed>(end->value).reason);
}

TEST_F(ControllerTest, HostEndingTheSessionIsTheReason) {
  // The video event is read first, so the session is already playing when the host closes. The
  // close has code 0, the same as an ordinary goodbye, but its text says more than "bye" and
  // becomes the reason.
  open_session(7);
  auto video = run(io, transport::VideoSender::open(*host));
  ASSERT_TRUE(video);
  ASSERT_TRUE(run(io, video->send(packet(1, true))));
  auto e = next_event();
  ASSERT_TRUE(e && std::holds_alternative<ControllerEvent::Video>(e->value));
  host->close(0, "The partner ended the session");
  auto end = next_event();
  ASSERT_TRUE(end);
  ASSERT_TRUE(std::holds_alternative<ControllerEvent::Closed>(end->value));
  EXPECT_EQ(std::get<ControllerEvent::Closed>(end->value).reason, "The partner ended the session");
}

TEST_F(ControllerTest, TimedOutConnectionSaysSo) {
  open_session(7);
  auto video = run(io, transport::VideoSender::open(*host));
  ASSERT_TRUE(video);
  ASSERT_TRUE(run(io, video->send(packet(1, true))));
  (void)next_event();
  // Ends the connection from below, without a close from the host. With no text from the other
  // side, the controller has to supply its own words for the cause.
  ctrl_raw->end_abruptly(transport::CloseCause::Kind::TimedOut);
  auto end = next_event();
  ASSERT_TRUE(end && std::holds_alternative<ControllerEvent::Closed>(end->value));
  EXPECT_EQ(std::get<ControllerEvent::Closed>(end->value).reason, "connection timed out");
}

// No video stream is ever opened, so there is no stream whose end could be noticed; the wait for
// one has to report it. "bye" again counts as no reason.
TEST_F(ControllerTest, WithoutVideoTheAcceptorReportsTheEnd) {
  open_session(7);
  host->close(0, "bye");
  auto end = next_event();
  ASSERT_TRUE(end);
  ASSERT_TRUE(std::holds_alternative<ControllerEvent::Closed>(end->value));
  EXPECT_FALSE(std::get<ControllerEvent::Closed>(end->value).reason);
  // Once the tab lets go of the session, its queue ends.
  started->session.reset();
  // Called directly and not through next_event, since the difference matters here: the outer value
  // is empty after a timeout, the inner one when the queue has ended.
  auto after = run(io, async::with_timeout(started->events.recv(), 60s));
  ASSERT_TRUE(after) << "the queue did not end";
  EXPECT_FALSE(*after);
}

// Both ends are checked. This side gets its Closed event without a reason, and the host sees a
// close by its peer with code 0 and "bye", the text that sign-in and the acceptor treat as an
// ordinary end.
TEST_F(ControllerTest, ClosingLocallyTellsTheHostAndEndsWithoutReason) {
  open_session(7);
  auto video = run(io, transport::VideoSender::open(*host));
  ASSERT_TRUE(video);
  ASSERT_TRUE(run(io, video->send(packet(1, true))));
  (void)next_event();
  run(io, session().close());
  auto end = next_event();
  ASSERT_TRUE(end);
  ASSERT_TRUE(std::holds_alternative<ControllerEvent::Closed>(end->value));
  EXPECT_FALSE(std::get<ControllerEvent::Closed>(end->value).reason);
  auto cause = run(io, host->closed());
  EXPECT_EQ(cause.kind, transport::CloseCause::Kind::PeerClosed);
  EXPECT_EQ(cause.code, 0u);
  EXPECT_EQ(cause.reason, "bye");
}

TEST_F(ControllerTest, EventQueueHoldsEightAndPushesBack) {
  open_session(7);
  auto video = run(io, transport::VideoSender::open(*host));
  ASSERT_TRUE(video);
  // Offers twenty packets without a reader. Once the queue is full the session stops taking more,
  // and the remaining packets have to wait further back.
  auto feed = [&]() -> Task<void> {
    for (std::uint64_t i = 0; i < 20; ++i) {
      auto p = packet(i);
      co_await video->send(p);
    }
  };
  asio::co_spawn(io, feed(), asio::detached);
  run_until([&] { return started->events.size() >= kEventQueueSize; });
  EXPECT_EQ(started->events.size(), kEventQueueSize);
  // All twenty come out in order, so a full queue delays packets and does not drop them. Reading
  // the last one also means the feed has nothing left to send.
  for (std::uint64_t i = 0; i < 20; ++i) {
    auto e = next_event();
    ASSERT_TRUE(e && std::holds_alternative<ControllerEvent::Video>(e->value));
    EXPECT_EQ(std::get<ControllerEvent::Video>(e->value).packet.timestamp_us, i);
  }
}

// --- clipboard ---------------------------------------------------------------------------------

TEST_F(ControllerTest, ClipboardFollowsBothWays) {
  open_session(7);
  testing::MemoryClipboard board;
  run(io, session().start_clipboard(board.factory()));
  ASSERT_TRUE(session().clipboard_running());

  host_send(protocol::Clipboard{protocol::ClipboardText{"from the host"}});
  // The clipboard is written by a task of the session, so the loop has to run until that shows up
  // on the board.
  run_until([&] { return !board.written().empty(); });
  ASSERT_EQ(board.written().size(), 1u);
  EXPECT_EQ(board.written()[0], ClipContent{::tervalon::clipboard::Text{"from the host"}});

  board.copy(ClipContent{::tervalon::clipboard::Text{"from the controller"}});
  // This must be the first clipboard message the host gets. If the session sent back the text it
  // had just written for the host, "from the host" would arrive here instead.
  EXPECT_EQ(host_recv(), Payload(protocol::Clipboard{protocol::ClipboardText{"from the controller"}}));

  run(io, session().close());
  EXPECT_FALSE(session().clipboard_running());
}

class ClipboardGate : public ControllerTest,
                      public ::testing::WithParamInterface<std::pair<std::uint32_t, bool>> {};

// Starting the clipboard is not an error when it is not allowed: the call returns as usual, and
// clipboard_running() tells that nothing was started.
TEST_P(ClipboardGate, NeedsControlAndVersionThree) {
  open_session(GetParam().first, GetParam().second);
  testing::MemoryClipboard board;
  run(io, session().start_clipboard(board.factory()));
  EXPECT_FALSE(session().clipboard_running());
}

// One condition fails in each case: version 7 without control, then version 2 with it. A gate that
// checked just one of the two would let the other case through.
INSTANTIATE_TEST_SUITE_P(Sessions, ClipboardGate,
                         ::testing::Values(std::pair{7u, false}, std::pair{2u, true}));

// --- files -------------------------------------------------------------------------------------

TEST_F(ControllerTest, DownloadAsksTheHostAndUploadsGoOnFileStreams) {
  open_session(7);
  // The ID is chosen on this side and returned at once, before the host has answered. The request
  // carries it, which lets the transfer be recognised later.
  const auto id = session().download("/etc/hostname");
  EXPECT_LT(id, files::kTransferIdLimit);
  EXPECT_EQ(host_recv(), Payload(protocol::FileRequest{id, "/etc/hostname"}));

  auto src = dir / "up";
  // A file one level down, so that the test sees the path kept relative to the uploaded folder:
  // the header names folder "up/inner" and file "a.txt". A file given directly has an empty
  // folder, hence "/b.txt" below.
  std::filesystem::create_directories(src / "inner");
  std::ofstream(src / "inner" / "a.txt") << "alpha";
  std::ofstream(dir / "b.txt") << "bravo!";
  auto started_files = run(io, session().upload_paths({src, dir / "b.txt"}));
  ASSERT_TRUE(started_files) << started_files.error().to_string();
  ASSERT_EQ(started_files->size(), 2u);
  EXPECT_EQ((*started_files)[0].second, "a.txt");
  EXPECT_EQ((*started_files)[1].second, "b.txt");

  transport::StreamAcceptor acceptor(*host);
  // A set, because the two files travel on streams of their own and the test does not rely on
  // which one is accepted first.
  std::set<std::string> names;
  for (int i = 0; i < 2; ++i) {
    auto s = run(io, acceptor.accept_stream());
    ASSERT_TRUE(s && *s) << (s ? "" : s.error().to_string());
    ASSERT_EQ((*s)->kind, transport::UniStream::Kind::File);
    auto header = run(io, transport::recv_msg<protocol::FileHeader>(*(*s)->stream));
    ASSERT_TRUE(header && *header);
    names.insert((*header)->folder + "/" + (*header)->name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"/b.txt", "up/inner/a.txt"}));
}

TEST_F(ControllerTest, UploadWalksFoldersOnTheBlockingPool) {
  open_session(7);
  auto src = dir / "walked";
  std::filesystem::create_directories(src / "deep");
  std::ofstream(src / "deep" / "c.txt") << "charlie";
  // The pool's only thread is busy: a walk that needs it waits, the session's thread does not.
  std::promise<void> release;
  auto busy = release.get_future().share();
  // Takes up the pool's thread until the promise is set. Copies of a shared future refer to the
  // same state, so setting it once is enough.
  asio::post(pool, [busy] { busy.wait(); });
  std::optional<Result<std::vector<std::pair<std::uint64_t, std::string>>>> started_files;
  auto upload = [&]() -> Task<void> {
    auto op = session().upload_paths({src});
    started_files = co_await std::move(op);
  };
  asio::co_spawn(io, upload(), asio::detached);
  // Gives the upload time to start and hand its walk to the pool. A walk done on the thread that
  // runs io would finish within this time and leave a result.
  run(io, async::sleep_for(100ms));
  EXPECT_FALSE(started_files) << "the folder was walked on the caller's thread";
  // Frees the thread, and the walk queued behind the blocking job gets its turn. The upload must
  // then complete normally with the one file found.
  release.set_value();
  run_until([&] { return started_files.has_value(); });
  ASSERT_TRUE(started_files);
  ASSERT_TRUE(*started_files) << started_files->error().to_string();
  ASSERT_EQ((*started_files)->size(), 1u);
  EXPECT_EQ((**started_files)[0].second, "c.txt");
}

TEST_F(ControllerTest, TooManyFilesIsRefused) {
  open_session(7);
  auto src = dir / "many";
  std::filesystem::create_directories(src);
  // One more than the limit of 10000. The files are empty because their number is what counts, and
  // the upload is refused as a whole.
  for (int i = 0; i < 10001; ++i) std::ofstream(src / std::to_string(i)) << "";
  auto r = run(io, session().upload_paths({src}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Too many files at once (max 10000)");
}

}  // namespace
}  // namespace tervalon::session::controller
