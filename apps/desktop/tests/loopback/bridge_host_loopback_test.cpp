// Two apps in one process over 127.0.0.1: a host app started by the bridge on the test pattern
// with a recording injector, and a controller driving the engine's controller API.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "../unit/bridge_host_fakes.h"
#include "application/command_table.h"
#include "session_bridge/approval.h"
#include "session_bridge/connect.h"
#include "session_bridge/host_commands.h"
#include "session_bridge/host_start.h"
#include "session_bridge/rendezvous_link.h"
#include "tervalon/input/input.h"
#include "tervalon/session/controller.h"

namespace tervalon::desktop::bridge {
namespace {

using namespace testing;
namespace ctl = session::controller;

// Accepts every input call as a success. All calls except release_all add one to a counter the
// injector shares with its creator, so the total stays readable after the injector is gone.
class CountingInjector final : public ::tervalon::input::InputInjector {
 public:
  explicit CountingInjector(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) {}
  using R = std::expected<void, ::tervalon::input::InputError>;
  // The comma expression bumps the atomic first and then yields an empty expected, which is the
  // success value; the four methods below do the same.
  R move_to(double, double) override { return ++*n_, R{}; }
  R button(std::uint8_t, bool) override { return ++*n_, R{}; }
  R scroll(double, double) override { return ++*n_, R{}; }
  R key(std::string_view, bool) override { return ++*n_, R{}; }
  R type_text(std::string_view) override { return ++*n_, R{}; }
  void release_all() override {}

 private:
  std::shared_ptr<std::atomic<int>> n_;
};

// An AppHandle with no event loop or windows. Work meant for the main thread runs inline on
// whichever thread asks, and has finished when the call returns; that is why on_main_thread can
// answer true everywhere.
class NoApp final : public AppHandle {
 public:
  void emit(std::string_view, const Json&) override {}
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
  asio::thread_pool& blocking() override { return *pool; }
  // Must be assigned before anything calls executor(): TwoApps points it at the host's runtime,
  // and the test without TwoApps at its own.
  asio::any_io_executor ex;
  asio::thread_pool* pool = nullptr;
};

// What the controller's session reported; video only counted.
struct ControllerLog {
  // Guards events and pictures, which the coroutine started by TwoApps::keep writes while the test
  // thread waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ctl::ControllerEvent> events;
  std::size_t pictures = 0;

  // Waits until `more` pictures have arrived after the call.
  bool wait_for_pictures(std::size_t more) {
    // The target is fixed under the lock, relative to the count so far: with 7 pictures already in
    // and `more` at 20, the wait ends at 27. It gives false if a minute passes first.
    std::unique_lock lock(mu);
    const auto want = pictures + more;
    return cv.wait_for(lock, std::chrono::minutes(1), [&] { return pictures >= want; });
  }

  // Searches the whole list from the start on each wake-up, so an event that came before the call
  // is found too. Nothing is consumed: asking again with the same predicate returns the same first
  // match. An empty predicate accepts any T, and the result is empty once the limit passes.
  template <class T>
  std::optional<T> wait_for(std::function<bool(const T&)> pred = {}, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu);
    std::optional<T> found;
    cv.wait_for(lock, limit, [&] {
      for (auto& e : events)
        if (auto* t = std::get_if<T>(&e.value); t && (!pred || pred(*t))) {
          // Copied out while the lock is held, because a later push_back may move the vector's
          // elements.
          found = *t;
          return true;
        }
      return false;
    });
    return found;
  }
};

// A running host and the means to connect controllers to it, with a separate runtime for each
// side. Members are destroyed in reverse order, so the runtimes and tmp, declared first, outlive
// the state, node and sessions that use them.
struct TwoApps {
  TempFolder tmp;
  Runtime host_rt;
  Runtime controller_rt;
  Fakes fakes;
  NoApp app;
  std::shared_ptr<shell::AppState> state = make_state(tmp.path() / "host", "abcd2345");
  std::shared_ptr<std::atomic<int>> injected = std::make_shared<std::atomic<int>>(0);
  // Added to the host's clock for failed sign-ins, so a test can wait out a lockout at once.
  std::shared_ptr<std::atomic<int>> lockout_skip_s = std::make_shared<std::atomic<int>>(0);
  // A token for noticing when the host's sessions are gone. The constructor drops this reference
  // after the start, leaving the copies handed out through the host options; the destructor then
  // waits for alive_weak to expire.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  std::weak_ptr<int> alive_weak = alive;
  std::shared_ptr<const HostEnv> env;
  std::optional<transport::Node> controller_node;
  std::vector<std::shared_ptr<ctl::ControllerSession>> sessions;

  // Starts the host and binds the controller's node, but connects nothing. Port 0 lets the system
  // pick a free one; a test can pass a port that is already taken to force the host onto another.
  explicit TwoApps(std::uint16_t port = 0) {
    std::filesystem::create_directories(tmp.path() / "files");
    app.ex = host_rt.executor();
    HostEnv e = fakes.env(host_rt.runtime());
    e.clock = steady_host_clock();
    e.devices.injector_factory = [n = injected]() -> session::input::InjectorResult {
      return std::make_unique<CountingInjector>(n);
    };
    e.devices.test_pattern = session::pipeline::TestPatternSize{64, 48};
    e.bind_address = "127.0.0.1";
    e.port = port;
    // The token is captured weakly because env keeps this lambda for as long as TwoApps lives. A
    // strong copy here would stop the token from expiring and make the destructor wait its full
    // minute.
    e.adjust_host = [token = alive_weak, dir = tmp.path() / "files",
                     skip = lockout_skip_s](session::host::HostOptions& o) {
      // The skip is read at each call, so adding 60 to it during a test moves this clock a minute
      // ahead at once, without restarting the host.
      o.limits.now = [skip] {
        return std::chrono::steady_clock::now() + std::chrono::seconds(skip->load());
      };
      // lock() gives a real reference only while `alive` is still set, so the options have to be
      // adjusted before the constructor resets it.
      o.pipeline_seams.keepalive = token.lock();
      o.input_seams.keepalive = token.lock();
      o.download_dir = dir;
      o.recordings_dir = dir;
      o.timing.failure_pause = std::chrono::milliseconds(20);
    };
    env = std::make_shared<const HostEnv>(std::move(e));
    auto link = make_rendezvous_link(env);
    // The state holds this hook, so a strong pointer back to the state would form a cycle and
    // neither would be freed.
    state->bridge.restart_rendezvous = [link, weak = std::weak_ptr(state)] {
      if (auto s = weak.lock()) restart_rendezvous(*link, s);
    };
    host_rt.run(start(env, state));
    alive.reset();
    // Without a server the link reports "not configured" once; the tests watch what follows.
    EXPECT_TRUE(fakes.emitter->wait_for(R"(server-status {"state":"notConfigured"})"));
    fakes.emitter->clear();
    auto n = transport::Node::bind(controller_rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(n);
    controller_node = *n;
  }

  // Closes the controller sessions while their runtime still runs, then lets go of the host and
  // its node, then waits for the keepalive token before any member is destroyed.
  ~TwoApps() {
    for (auto& s : sessions) controller_rt.run(s->close());
    sessions.clear();
    *state->host.lock() = nullptr;
    *state->node.lock() = std::nullopt;
    // Polls for up to a minute, so a host session that never ends shows up as a failed expectation
    // and not as a hung test.
    for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         (!alive_weak.expired()) && std::chrono::steady_clock::now() < wait_end;)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(alive_weak.expired()) << "a host session did not end";
    controller_node.reset();
    std::this_thread::sleep_for(50ms);
  }

  // The port really bound, which differs from the one asked for when that was 0 or taken. The host
  // must have started, since the pointer is used directly.
  std::uint16_t host_port() { return (*state->host.lock())->local_addr().port(); }

  // `stages`: where the controller's progress goes (from the controller's threads).
  Result<ctl::Started> connect(std::string password, std::uint32_t version = 7,
                               ctl::ProgressFn stages = [](std::uint8_t) {}) {
    // A fixed identity that the tests look for in the host's events: "Desk", and 111222333, which
    // the incoming request shows as "111 222 333".
    ctl::SignIn in{protocol::Hello{.device_id = "111222333",
                                   .device_name = "Desk",
                                   .os = "macos",
                                   .protocol_version = version,
                                   .identity_public_key = std::vector<std::uint8_t>(32, 7),
                                   .mac_addresses = {}},
                   std::move(password), "", std::nullopt};
    ctl::Options o;
    o.runtime = controller_rt.runtime();
    o.download_dir = tmp.path() / "files";
    o.recordings_dir = tmp.path() / "files";
    // Blocks the calling thread until the sign-in ends or 20 seconds pass. A test that must answer
    // a prompt meanwhile therefore calls connect from std::async.
    return controller_rt.run(ctl::connect_addr(*controller_node, fmt::format("127.0.0.1:{}", host_port()),
                                               21118, std::move(in), std::move(stages), o),
                             20s);
  }

  // Keeps the session and collects its events.
  std::shared_ptr<ControllerLog> keep(ctl::Started started) {
    // Kept here so that the destructor can close the session even when a test returns early.
    sessions.push_back(started.session);
    auto log = std::make_shared<ControllerLog>();
    // The lambda captures nothing and takes the receiver and log as parameters. Parameters live in
    // the coroutine frame, while captures would be destroyed with the temporary lambda, before the
    // loop is done with them.
    asio::co_spawn(controller_rt.executor(),
                   [](ctl::EventReceiver rx, std::shared_ptr<ControllerLog> log) -> Task<void> {
                     for (;;) {
                       auto e = co_await rx.recv();
                       if (!e) co_return;
                       // Locked after the co_await, so the mutex is never held while the coroutine
                       // is suspended.
                       std::lock_guard lock(log->mu);
                       if (std::holds_alternative<ctl::ControllerEvent::Video>(e->value)) ++log->pictures;
                       else log->events.push_back(std::move(*e));
                       log->cv.notify_all();
                     }
                   }(std::move(started.events), log),
                   asio::detached);
    return log;
  }

  // Runs a host command through the real command table and argument reader, without a Dispatcher.
  // The name has to be in the table, because the entry is used straight away.
  shell::Reply command(const std::string& name, const Json& args) {
    const auto* spec = shell::find_command(name);
    Call c;
    c.command = name;
    c.args = args;
    auto read = shell::read_args(c, spec->args);
    EXPECT_TRUE(read) << read.error();
    shell::Context ctx{app, state};
    // A main handler runs directly on the test's thread. The other kind is a coroutine, which
    // host_rt runs to its end before the reply is returned.
    if (auto* main = std::get_if<shell::MainHandler>(&spec->run)) return (*main)(ctx, *read);
    return host_rt.run(std::get<shell::TaskHandler>(spec->run)(ctx, std::move(*read)));
  }

  // Polls the emitted lines for the first "connected" event and returns its session number. Lines
  // are not removed, so a second call gives the same number. After 60 seconds it records a failure
  // and returns 0.
  std::uint64_t connected_session() {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      for (auto& line : fakes.emitter->lines()) {
        if (!line.starts_with("host-event ")) continue;
        // 11 is the length of "host-event ", so the JSON starts right after the prefix.
        auto j = Json::parse(line.substr(11));
        if (j["kind"] == "connected") return j["session"].get<std::uint64_t>();
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no connected host event";
    return 0;
  }
};

TEST(BridgeHostLoopback, WithItsPortTakenTheHostRunsOnAnotherAndAdmitsAController) {
  asio::io_context io;
  // Holds a UDP port for the whole test. It is declared before apps and so is released after the
  // host has gone.
  asio::ip::udp::socket holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto taken = holder.local_endpoint().port();
  TwoApps apps(taken);
  EXPECT_NE(apps.host_port(), taken);
  // Moving to another port counts as a normal start: no host error is left behind for the user.
  EXPECT_FALSE(apps.state->host_error.lock()->has_value());
  ASSERT_TRUE(apps.state->node.lock()->has_value());
  auto started = apps.connect("abcd2345");
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(started->session->display().control_allowed);
  // The greeting names the system this host runs on.
  EXPECT_EQ(started->session->peer().os, "linux");
  apps.keep(std::move(*started));
  apps.connected_session();
  // No server configured: the link says so.
  EXPECT_EQ(apps.state->server_status.lock()->to_json().dump(), R"({"state":"notConfigured"})");
  // The test pattern arrives.
  EXPECT_TRUE(apps.sessions.at(0)->display().displays.size() == 1);
}

TEST(BridgeHostLoopback, FiveWrongPasswordsRenewTheOneTimePassword) {
  TwoApps apps;
  for (int i = 0; i < 5; ++i) {
    auto r = apps.connect("wrong-" + std::to_string(i));
    ASSERT_FALSE(r);
  }
  const std::string changed =
      R"(host-event {"kind":"passwordChanged","reason":"5 wrong passwords from 127.0.0.1 within 10 minutes"})";
  ASSERT_TRUE(apps.fakes.emitter->wait_for(changed));
  // Copied after the change event has been seen, so this is the renewed password and not the one
  // the host started with.
  const auto fresh = *apps.state->temp_password->lock();
  EXPECT_NE(fresh, "abcd2345");
  const auto lines = apps.fakes.emitter->lines();
  ASSERT_EQ(lines.size(), 6u);
  // The change is announced at index 4, ahead of the failure event at index 5: the password is
  // already replaced when the last failure is reported.
  EXPECT_EQ(lines[4], changed);
  EXPECT_TRUE(lines[5].starts_with(R"(host-event {"kind":"authFailed","addr":"127.0.0.1:)"));
  // Five failures also lock this address out for a minute, even with the new password.
  auto locked = apps.connect(fresh);
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().to_string().find(session::host::kLockedOut), std::string::npos)
      << locked.error().to_string();
  *apps.lockout_skip_s += 60;
  // With the clock 60 seconds on, the address may try again. The old password now gets "Wrong
  // password" and not the lockout message, which shows that it was really replaced.
  auto old = apps.connect("abcd2345");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().to_string(), "Wrong password");
  auto ok = apps.connect(fresh);
  ASSERT_TRUE(ok) << ok.error().to_string();
  apps.keep(std::move(*ok));
}

TEST(BridgeHostLoopback, TheLocalUsersAnswerDecidesTheControllersRights) {
  struct Case {
    std::string answer;
    std::optional<bool> control;  // none: refused
  };
  for (const auto& c : {Case{"control", true}, Case{"view", false}, Case{"deny", std::nullopt}}) {
    SCOPED_TRACE(c.answer);
    // A new host for each answer, so the request id is 1 and the emitter is empty every time.
    TwoApps apps;
    apps.state->config->lock()->ask_before_connect = true;
    // connect blocks until the prompt is answered, and this thread has to give the answer. As
    // `pending` is declared after apps, its destructor joins the call before apps goes away if an
    // assertion returns early.
    auto pending = std::async(std::launch::async, [&] { return apps.connect("abcd2345"); });
    ASSERT_TRUE(apps.fakes.emitter->wait_for_count(1, 60s));
    const auto request = apps.fakes.emitter->lines().at(0);
    EXPECT_EQ(request, R"(incoming-request {"id":1,"name":"Desk","deviceId":"111 222 333","addr":"127.0.0.1:)" +
                           std::to_string(apps.controller_node->local_addr()->port()) + R"("})");
    // The prompt's event can be seen before the window is brought forward, so the window is polled
    // for separately.
    for (auto end = std::chrono::steady_clock::now() + 60s;
         apps.fakes.windows->brought().empty() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(apps.fakes.windows->brought(), std::vector<std::string>{"main"});
    ASSERT_TRUE(apps.command("respond_incoming", {{"id", 1}, {"decision", c.answer}}));
    auto r = pending.get();
    EXPECT_TRUE(apps.fakes.emitter->wait_for("incoming-closed 1"));
    // Tests whether a value is present, not what it is: "view" holds false and goes on to the
    // checks below, while "deny" holds nothing and ends here.
    if (!c.control) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find("The partner declined the connection"), std::string::npos)
          << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->session->display().control_allowed, *c.control);
    apps.keep(std::move(*r));
    apps.connected_session();
    EXPECT_TRUE(apps.fakes.emitter->wait_for(
        fmt::format(R"(host-event {{"kind":"connected","session":{},"name":"Desk","deviceId":"111222333","addr":"127.0.0.1:{}","control":{},"chat":true}})",
                    apps.connected_session(), apps.controller_node->local_addr()->port(),
                    *c.control)));
  }
}

TEST(BridgeHostLoopback, TheControllerWaitsForThePartnerOnlyWhileTheHostAsks) {
  struct Case {
    std::string name;
    bool ask;
    std::uint32_t controller_version;
    std::vector<std::uint8_t> stages;
  };
  const std::vector<Case> cases = {
      {"nobody asked", false, ctl::kAskingVersion, {ctl::kStageConnecting, ctl::kStageAuthenticating}},
      {"the user asked", true, ctl::kAskingVersion,
       {ctl::kStageConnecting, ctl::kStageAuthenticating, ctl::kStageWaiting}},
      // An older controller is not sent what it cannot read, and still gets in.
      {"an older controller", true, 7, {ctl::kStageConnecting, ctl::kStageAuthenticating}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoApps apps;
    apps.state->config->lock()->ask_before_connect = c.ask;
    // Shared, because progress arrives on the controller's threads and the callback's copies may
    // outlive this scope.
    auto seen = std::make_shared<std::vector<std::uint8_t>>();
    auto mu = std::make_shared<std::mutex>();
    auto stages = [seen, mu](std::uint8_t stage) {
      std::lock_guard lock(*mu);
      seen->push_back(stage);
    };
    auto pending = std::async(std::launch::async,
                              [&] { return apps.connect("abcd2345", c.controller_version, stages); });
    if (c.ask) {
      ASSERT_TRUE(apps.fakes.emitter->wait_for_count(1, 60s));
      // The controller says it waits while the prompt is up, not before the host asks.
      if (c.controller_version >= ctl::kAskingVersion) {
        // If the stage never comes, the loop ends after 60 seconds and the comparison of stages at
        // the end reports it.
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
          {
            std::lock_guard lock(*mu);
            if (!seen->empty() && seen->back() == ctl::kStageWaiting) break;
          }
          std::this_thread::sleep_for(5ms);
        }
      }
      ASSERT_TRUE(apps.command("respond_incoming", {{"id", 1}, {"decision", "control"}}));
    }
    auto r = pending.get();
    ASSERT_TRUE(r) << r.error().to_string();
    apps.keep(std::move(*r));
    std::lock_guard lock(*mu);
    // The whole sequence is compared, so a stage that is missing, repeated or out of order fails
    // the case.
    EXPECT_EQ(*seen, c.stages);
  }
}

TEST(BridgeHostLoopback, WhenNoPortCanBeBoundAConnectSaysWhatFailed) {
  // With this kernel setting on, binding an address the machine lacks succeeds, and the failure
  // under test could not happen. If the file cannot be read, the test goes ahead.
  std::ifstream nonlocal("/proc/sys/net/ipv4/ip_nonlocal_bind");
  int allowed = 0;
  if (nonlocal >> allowed && allowed != 0) GTEST_SKIP() << "this system binds addresses it does not have";
  TempFolder tmp;
  Runtime rt;
  Fakes fakes;
  NoApp app;
  app.ex = rt.executor();
  auto state = make_state(tmp.path());
  HostEnv e = fakes.env(rt.runtime());
  e.bind_address = "192.0.2.1";  // a documentation address no interface here has
  e.port = 21118;
  // The start itself returns normally; the failure is left in host_error and the node stays empty.
  rt.run(start(std::make_shared<const HostEnv>(std::move(e)), state));
  const std::optional<std::string> error = *state->host_error.lock();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("192.0.2.1:0"), std::string::npos) << *error << ": the second attempt's error";
  EXPECT_FALSE(state->node.lock()->has_value());
  // An address and a device ID: both kinds of target must give the stored bind error, word for
  // word, and not a message about the partner.
  for (const std::string target : {"10.0.0.1", "123 456 789"}) {
    ConnectRequest req{target, "pw", std::nullopt, false, nullptr, nullptr, {}};
    auto out = rt.run(connect(app, state, std::move(req), Connectors::engine()));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), *error) << target;
  }
}

TEST(BridgeHostLoopback, RecordingChatAndDisconnectFromTheHostsCommands) {
  TwoApps apps;
  auto started = apps.connect("abcd2345");
  ASSERT_TRUE(started) << started.error().to_string();
  auto controller = started->session;
  auto log = apps.keep(std::move(*started));
  const auto session = apps.connected_session();
  const Json s = session;

  // The host asks to record; the controller sees the same request id and accepts.
  auto id = apps.command("host_record_request", {{"session", s}, {"saveHere", true}});
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(id->is_number_unsigned());
  auto asked = log->wait_for<ctl::ControllerEvent::Recording>([](const auto& r) {
    return std::holds_alternative<session::RecordingEvent::Requested>(r.event.value);
  });
  ASSERT_TRUE(asked);
  const auto req = std::get<session::RecordingEvent::Requested>(asked->event.value);
  EXPECT_EQ(req.id, id->get<std::uint64_t>());
  controller->record_respond(req.id, true);
  EXPECT_TRUE(apps.fakes.emitter->wait_for(fmt::format(
      R"(host-event {{"kind":"recording","session":{},"recording":{{"kind":"started","id":{},"savingHere":true}}}})",
      session, req.id)));
  // Some pictures go into the file first.
  ASSERT_TRUE(log->wait_for_pictures(20));
  ASSERT_TRUE(apps.command("host_record_stop", {{"session", s}}));
  // The event carries a file path the test cannot know beforehand, so it looks for part of a line
  // where the other checks wait for an exact one.
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    bool stopped = false;
    for (auto& l : apps.fakes.emitter->lines()) stopped = stopped || l.find(R"("kind":"stopped")") != std::string::npos;
    if (stopped) break;
    std::this_thread::sleep_for(10ms);
  }
  bool saved = false;
  for (auto& l : apps.fakes.emitter->lines()) {
    if (l.find(R"("kind":"stopped")") == std::string::npos) continue;
    auto j = Json::parse(l.substr(11))["recording"];
    ASSERT_TRUE(j["savedHere"].is_string()) << l;
    saved = std::filesystem::exists(j["savedHere"].get<std::string>());
  }
  EXPECT_TRUE(saved);

  // Chat: the session sends the first 4000 characters.
  ASSERT_TRUE(apps.command("host_send_chat", {{"session", s}, {"text", std::string(5000, 'z')}}));
  auto chat = log->wait_for<ctl::ControllerEvent::Received>([](const auto& r) {
    return std::holds_alternative<protocol::ChatMessage>(r.payload);
  });
  ASSERT_TRUE(chat);
  EXPECT_EQ(std::get<protocol::ChatMessage>(chat->payload).text, std::string(4000, 'z'));

  // The host's user ends it.
  ASSERT_TRUE(apps.command("host_disconnect", {{"session", s}}));
  auto closed = log->wait_for<ctl::ControllerEvent::Closed>();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "The partner ended the session");
  EXPECT_TRUE(apps.fakes.emitter->wait_for(fmt::format(
      R"(host-event {{"kind":"disconnected","session":{},"name":"Desk"}})", session)));
  // The wait above makes sure the host has finished ending the session, so the second request
  // finds it gone and gets an error.
  EXPECT_EQ(apps.command("host_disconnect", {{"session", s}}).error(), "that session has ended");
}

}  // namespace
}  // namespace tervalon::desktop::bridge
