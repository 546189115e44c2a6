/*
 * Runs the host commands through the application's command table, without windows or a network,
 * and checks what reaches a session and what comes back. call() looks a command up, reads its JSON
 * arguments and runs its handler, which finds the session in a shared table and puts a message on
 * its queue. The test holds the other end of that queue and plays the session. Two of the commands
 * wait for a reply, so there a second thread has to answer. The last tests turn a partner's
 * actions, such as locking or restarting, into calls and the texts sent back.
 */
#include <gtest/gtest.h>

#include "session_bridge/host_commands.h"
#include "bridge_host_fakes.h"
#include "state/args.h"
#include "application/command_table.h"

namespace tervalon::desktop::bridge {
namespace {

using namespace testing;
namespace cmd = session::host::cmd;

// An application handle that the host commands never use.
class NoApp final : public AppHandle {
 public:
  void emit(std::string_view, const Json&) override {}
  // Runs the function on the spot, in keeping with on_main_thread() below, so its work is done
  // when the call returns.
  void run_on_main(std::function<void()> fn) override { fn(); }
  Status run_on_main_blocking(std::function<void()> fn) override {
    fn();
    return {};
  }
  bool on_main_thread() const override { return true; }
  bool has_window(std::string_view) override { return false; }
  void minimize(std::string_view) override {}
  void unminimize_and_focus(std::string_view) override {}
  std::vector<Monitor> monitors() override { return {}; }
  Status create_window(const WindowSpec&) override { return {}; }
  void destroy_window(std::string_view) override {}
  asio::any_io_executor executor() override { return ex; }
  asio::thread_pool& blocking() override { return pool; }
  // Empty until the owner sets it. That has to happen before anything asks for executor(), so both
  // users of this class do it first.
  asio::any_io_executor ex;
  asio::thread_pool pool{1};
};

// A host whose sessions are queues the test reads.
struct HostFixture {
  TempFolder tmp;
  Runtime rt;
  NoApp app;
  std::shared_ptr<shell::AppState> state = make_state(tmp.path());
  std::shared_ptr<session::host::SessionTable> table = std::make_shared<session::host::SessionTable>();
  // One signal shared by all the session queues, tied to the runtime that also runs the commands.
  std::shared_ptr<Wake> wake = std::make_shared<Wake>(rt.executor());

  HostFixture() {
    app.ex = rt.executor();
  }
  // Until this is called the state holds no host and commands are refused. The handle shares
  // `table`, so sessions added later are found as well.
  void host_running() {
    *state->host.lock() = std::make_shared<session::host::HostHandle>(
        session::host::Endpoint(asio::ip::make_address("127.0.0.1"), 1), table,
        std::make_shared<Wake>(rt.executor()), rt.executor());
  }
  // Puts a queue in the table under the number `n` and returns it, so the test can read what the
  // commands send. The table is changed under its lock, and using a number again replaces the
  // earlier queue.
  std::shared_ptr<Queue<session::host::SessionCmd>> session(std::uint64_t n) {
    auto q = std::make_shared<Queue<session::host::SessionCmd>>(wake);
    std::lock_guard lock(table->mu);
    table->sessions[n] = q;
    return q;
  }

  // Takes the route of a call from the page: look up the name, read the arguments as the command
  // declares them, run the handler.
  shell::Reply call(const std::string& name, const Json& args) {
    const auto* spec = shell::find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    Call c;
    c.command = name;
    c.args = args;
    auto read = shell::read_args(c, spec->args);
    EXPECT_TRUE(read) << read.error();
    shell::Context ctx{app, state};
    // A handler is one of two kinds. This one answers directly; the other gives a task, which is
    // run to its end below. So call() blocks while a command waits for its session.
    if (auto* main = std::get_if<shell::MainHandler>(&spec->run)) return (*main)(ctx, *read);
    auto task = std::get<shell::TaskHandler>(spec->run);
    return rt.run(task(ctx, std::move(*read)));
  }
};

// One call for each command, all aimed at session 1. The tests below share the list, and the order
// of its entries is the order in which the messages are expected.
const std::vector<std::pair<std::string, Json>>& host_calls() {
  static const std::vector<std::pair<std::string, Json>> calls = {
      {"host_disconnect", {{"session", 1}}},
      {"host_send_files", {{"session", 1}, {"paths", {"/a b/c.txt", "rel/ä"}}}},
      {"host_cancel_transfer", {{"session", 1}, {"id", 77}}},
      {"host_set_file_access", {{"session", 1}, {"allowed", false}}},
      {"host_record_request", {{"session", 1}, {"saveHere", true}}},
      {"host_record_respond", {{"session", 1}, {"id", 5}, {"accept", true}}},
      {"host_record_stop", {{"session", 1}}},
      {"host_set_mic", {{"session", 1}, {"on", true}}},
      {"host_send_chat", {{"session", 1}, {"text", std::string(5000, 'x')}}},
  };
  return calls;
}

TEST(BridgeHostCommands, WithoutAHostEveryCommandIsRefused) {
  // host_running() is left out on purpose, so each command has to stop before it looks for a
  // session.
  HostFixture f;
  for (const auto& [name, args] : host_calls()) {
    EXPECT_EQ(f.call(name, args).error(), "not accepting connections") << name;
  }
}

TEST(BridgeHostCommands, ASessionThatIsNotRunningHasEnded) {
  HostFixture f;
  f.host_running();
  // Covers both ways for a session to be gone: number 1 is still in the table but its queue is
  // closed, and number 2 was not added at all. The user gets the same message for both.
  auto closed = f.session(1);
  closed->close();
  for (const auto& [name, args] : host_calls()) {
    EXPECT_EQ(f.call(name, args).error(), "that session has ended") << name;
    Json other = args;
    other["session"] = 2;
    EXPECT_EQ(f.call(name, other).error(), "that session has ended") << name;
  }
}

TEST(BridgeHostCommands, CommandsReachTheirSessionWithTheirArguments) {
  HostFixture f;
  f.host_running();
  auto q = f.session(1);
  // These seven return as soon as their message is queued. The two left out wait for a reply, and
  // with nobody reading the queue here, call() would not return.
  const std::vector<std::string> sync = {"host_disconnect",   "host_send_files",
                                         "host_cancel_transfer", "host_set_file_access",
                                         "host_record_respond", "host_record_stop",
                                         "host_send_chat"};
  for (const auto& [name, args] : host_calls()) {
    if (std::find(sync.begin(), sync.end(), name) == sync.end()) continue;
    auto r = f.call(name, args);
    ASSERT_TRUE(r) << name << ": " << r.error();
    // Success without a value reaches the page as null.
    EXPECT_EQ(*r, Json(nullptr));
  }
  std::vector<std::string> seen;
  // Read only after all the calls, so the list also shows that the queue keeps their order.
  while (auto c = q->try_pop()) {
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Each kind of message becomes a short text with its arguments. A kind not listed adds
          // nothing, so a wrong message shows up below as a missing entry.
          if constexpr (std::is_same_v<T, cmd::Disconnect>) seen.push_back("disconnect");
          if constexpr (std::is_same_v<T, cmd::SendFiles>)
            seen.push_back("send " + v.paths.at(0).string() + "|" + v.paths.at(1).string());
          if constexpr (std::is_same_v<T, cmd::CancelTransfer>)
            seen.push_back("cancel " + std::to_string(v.id));
          if constexpr (std::is_same_v<T, cmd::SetFileAccess>)
            seen.push_back(std::string("access ") + (v.allow ? "on" : "off"));
          if constexpr (std::is_same_v<T, cmd::RecordRespond>)
            seen.push_back("respond " + std::to_string(v.id) + (v.accept ? " yes" : " no"));
          if constexpr (std::is_same_v<T, cmd::RecordStop>) seen.push_back("stop");
          if constexpr (std::is_same_v<T, cmd::SendChat>)
            seen.push_back("chat " + std::to_string(v.text.size()));  // the session cuts it
        },
        *c);
  }
  // The path with a space, the relative one and the one with an umlaut arrive unchanged, and the
  // long chat text arrives at its full 5000 characters.
  EXPECT_EQ(seen, (std::vector<std::string>{"disconnect", "send /a b/c.txt|rel/ä", "cancel 77",
                                            "access off", "respond 5 yes", "stop", "chat 5000"}));
}

// The session's reply to the two commands that wait: an answer, an error, or none at all.
TEST(BridgeHostCommands, RecordRequestAndMicReturnTheSessionsAnswer) {
  struct Case {
    std::string name;
    Json args;
    // Plays the session: it gets the message taken from the queue and sends a reply, or does not.
    std::function<void(session::host::SessionCmd&)> answer;
    shell::Reply expected;
  };
  // Three outcomes for each command: a value, an error text that is passed on word for word, and a
  // reply that is dropped. In the last case the reply is moved into a local variable and destroyed
  // unsent, which must end the wait with "that session has ended" instead of leaving the caller
  // hanging.
  const std::vector<Case> cases = {
      {"host_record_request", {{"session", 1}, {"saveHere", true}},
       [](auto& c) { std::get<cmd::RecordRequest>(c).reply.send(std::uint64_t{4242}); }, Json(4242)},
      {"host_record_request", {{"session", 1}, {"saveHere", false}},
       [](auto& c) {
         std::get<cmd::RecordRequest>(c).reply.send(
             fail("A recording is already running or waiting for approval"));
       },
       std::unexpected("A recording is already running or waiting for approval")},
      {"host_record_request", {{"session", 1}, {"saveHere", false}},
       [](auto& c) { auto dropped = std::move(std::get<cmd::RecordRequest>(c).reply); },
       std::unexpected("that session has ended")},
      {"host_set_mic", {{"session", 1}, {"on", true}},
       [](auto& c) { std::get<cmd::SetMic>(c).reply.send(Status{}); }, Json(nullptr)},
      {"host_set_mic", {{"session", 1}, {"on", true}},
       [](auto& c) {
         std::get<cmd::SetMic>(c).reply.send(fail("Voice needs Tervalon to be updated on the other computer"));
       },
       std::unexpected("Voice needs Tervalon to be updated on the other computer")},
      {"host_set_mic", {{"session", 1}, {"on", false}},
       [](auto& c) { auto dropped = std::move(std::get<cmd::SetMic>(c).reply); },
       std::unexpected("that session has ended")},
  };
  for (const auto& c : cases) {
    HostFixture f;
    f.host_running();
    auto q = f.session(1);
    // Needs a thread of its own, because call() below blocks the test until the reply is sent or
    // dropped.
    std::thread session([&] {
      // Looks for the message up to 1000 times, 2 ms apart, so about two seconds in all.
      for (int i = 0; i < 1000; ++i) {
        if (auto cmd = q->try_pop()) {
          c.answer(*cmd);
          return;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    auto r = f.call(c.name, c.args);
    // The thread uses the queue and the case by reference, so it has to finish before this round
    // ends.
    session.join();
    EXPECT_EQ(r, c.expected) << c.name;
  }
}

TEST(BridgeHostActions, EachKindRunsItsActionAndAnswersItsText) {
  using K = protocol::HostActionKind;
  struct Case {
    K kind;
    // No value stands for a setting that could not be read; the restart text then treats it like
    // "no".
    std::optional<bool> starts_at_login;
    std::optional<std::string> fail_with;
    std::expected<std::string, std::string> text;
    std::vector<std::string> calls;
  };
  // A restart asks about start at sign-in before it restarts, as the answer goes into the text and
  // cannot be had afterwards. If the restart fails, its error replaces the text, though both calls
  // were made.
  const std::vector<Case> cases = {
      {K::SecureAttention, true, std::nullopt,
       "Opened System Monitor on the remote computer (the Ctrl+Alt+Del screen itself can't be shown remotely)",
       {"task manager"}},
      {K::SecureAttention, true, "no task manager is installed",
       std::unexpected("no task manager is installed"), {"task manager"}},
      {K::LockScreen, true, std::nullopt, "Locked the remote computer", {"lock"}},
      {K::LockScreen, true, "loginctl: refused", std::unexpected("loginctl: refused"), {"lock"}},
      {K::Restart, true, std::nullopt,
       "Restarting the remote computer. Tervalon reconnects once it is back and signed in.",
       {"starts at login?", "restart"}},
      {K::Restart, false, std::nullopt,
       "Restarting the remote computer. Tervalon isn't set to start at sign-in there, so someone will need to open it.",
       {"starts at login?", "restart"}},
      {K::Restart, std::nullopt, std::nullopt,
       "Restarting the remote computer. Tervalon isn't set to start at sign-in there, so someone will need to open it.",
       {"starts at login?", "restart"}},
      {K::Restart, true, "Interactive authentication required.",
       std::unexpected("Interactive authentication required."), {"starts at login?", "restart"}},
      {K::PrivacyOn, true, std::nullopt,
       "Privacy mode on: the remote screen is dark and its keyboard and mouse are blocked (Esc ×3 there ends it)",
       {"privacy 6 on"}},
      {K::PrivacyOff, true, std::nullopt, "Privacy mode off", {"privacy 6 off"}},
  };
  for (const auto& c : cases) {
    // New fakes for each case, so calls() lists only what this one action did.
    auto actions = std::make_shared<FakeActions>();
    actions->starts = c.starts_at_login;
    actions->fail_with = c.fail_with;
    auto act = action_handler(actions);
    // 6 is the session that asks. It comes back in the privacy calls as "privacy 6 on", while the
    // other actions concern the whole computer and do not record it.
    EXPECT_EQ(act(6, c.kind), c.text) << static_cast<int>(c.kind);
    EXPECT_EQ(actions->calls(), c.calls) << static_cast<int>(c.kind);
  }
  auto actions = std::make_shared<FakeActions>();
  // The fake keeps privacy errors apart from fail_with, so this path gets a check of its own.
  actions->privacy_error = "Privacy mode needs a display";
  EXPECT_EQ(action_handler(actions)(2, K::PrivacyOn).error(), "Privacy mode needs a display");
}

TEST(BridgeHostActions, WithoutAPrivacyScreenThePartnerIsToldSo) {
  TempFolder tmp;
  Runtime rt;
  NoApp app;
  app.ex = rt.executor();
  auto state = make_state(tmp.path());
  // Takes the environment the application itself builds instead of the fakes, with a state in
  // which no privacy function is set yet.
  auto env = HostEnv::for_app(app, state);
  auto act = action_handler(env.actions);
  EXPECT_EQ(act(1, protocol::HostActionKind::PrivacyOn).error(),
            "Privacy mode isn't available: this computer has no privacy screen yet");
  // Set after the handler was made, and the next call already uses it: the function is looked up
  // at each action, so a privacy screen may be added later. It accepts nothing but "off" for
  // session 1, so a wrong session or a swapped flag would show as an error.
  state->privacy.set = [](std::uint64_t s, bool on) -> std::expected<void, std::string> {
    if (s == 1 && !on) return {};
    return std::unexpected("unexpected call");
  };
  EXPECT_EQ(act(1, protocol::HostActionKind::PrivacyOff), "Privacy mode off");
}

}  // namespace
}  // namespace tervalon::desktop::bridge
