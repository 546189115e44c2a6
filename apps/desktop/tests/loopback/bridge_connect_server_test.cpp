// Connect by device ID through a real tervalon-server on 127.0.0.1: a host app started by the
// bridge and a controller app, each with its rendezvous link to that server, in one process.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../unit/bridge_host_fakes.h"
#include "../unit/shell_test_app.h"
#include "session_bridge/connect.h"
#include "session_bridge/host_start.h"
#include "session_bridge/identity.h"
#include "session_bridge/rendezvous_link.h"
#include "server_process.h"
#include "application/dispatcher.h"
#include "application/setup.h"
#include "tervalon/input/input.h"

namespace tervalon::desktop::bridge {
namespace {

using namespace std::chrono_literals;
namespace rv = session::rendezvous;
namespace ht = bridge::testing;
namespace st = desktop::testing;

class NullInjector final : public ::tervalon::input::InputInjector {
 public:
  using R = std::expected<void, ::tervalon::input::InputError>;
  R move_to(double, double) override { return {}; }
  R button(std::uint8_t, bool) override { return {}; }
  R scroll(double, double) override { return {}; }
  R key(std::string_view, bool) override { return {}; }
  R type_text(std::string_view) override { return {}; }
  void release_all() override {}
};

class Recorder final : public Channel {
 public:
  bool send_json(const Json& m) override {
    std::lock_guard lock(mu);
    json.push_back(m.dump());
    return true;
  }
  bool send_bytes(std::span<const std::uint8_t>) override { return true; }
  bool connected() const override { return true; }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    return json;
  }
  std::mutex mu;
  std::vector<std::string> json;
};

bool wait_online(shell::AppState& state, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::shared_ptr<rv::RendezvousClient> client = *state.rendezvous.lock();
    if (client && client->status().current().kind == rv::ServerStatus::Kind::Online) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void use_server(shell::AppState& state, const server::testing::ServerProcess& server) {
  auto cfg = state.config->lock();
  cfg->rendezvous_server = fmt::format("127.0.0.1:{}", server.address().port());
  cfg->server_key = server.key();
}

// The host asks nobody, so the controller never says it waits for the partner.
const std::vector<std::string> kStagesById = {R"({"kind":"progress","stage":"locating"})",
                                              R"({"kind":"progress","stage":"connecting"})",
                                              R"({"kind":"progress","stage":"authenticating"})"};

class BridgeServerLoopback : public ::testing::Test {
 protected:
  void start(std::vector<std::string> server_args) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--state-dir",
                                     (tmp.path() / "server").string()};
    args.insert(args.end(), server_args.begin(), server_args.end());
    auto s = server::testing::ServerProcess::start(TERVALON_SERVER_PROGRAM, args);
    ASSERT_TRUE(s) << s.error().to_string();
    server = std::move(*s);

    // The host app: hosting started by the bridge, on the test pattern.
    HostEnv e = fakes.env(host_rt.runtime());
    e.clock = steady_host_clock();
    e.devices.injector_factory = []() -> session::input::InjectorResult {
      return std::make_unique<NullInjector>();
    };
    e.devices.test_pattern = session::pipeline::TestPatternSize{64, 48};
    e.bind_address = "127.0.0.1";
    e.port = 0;
    e.adjust_host = [dir = tmp.path() / "host-files"](session::host::HostOptions& o) {
      o.download_dir = dir;
      o.recordings_dir = dir;
    };
    host_env = std::make_shared<const HostEnv>(std::move(e));
    host_link = make_rendezvous_link(host_env);
    host_state->bridge.restart_rendezvous = [link = host_link, weak = std::weak_ptr(host_state)] {
      if (auto s = weak.lock()) restart_rendezvous(*link, s);
    };
    use_server(*host_state, *server);
    host_rt.run(bridge::start(host_env, host_state));
    ASSERT_TRUE(wait_online(*host_state));

    // The controller app: the program's state and commands, its link to the same server.
    // The partner book's passwords never reach the Secret Service of whoever runs the tests.
    if (!std::getenv("TERVALON_TEST_KEYRING"))
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tervalon-test-bus", 1);
    shell::SetupHooks hooks;
    // This side only connects out; hosting stays off.
    hooks.start_hosting = [](AppHandle&, std::shared_ptr<shell::AppState>) -> Task<void> { co_return; };
    hooks.env = [dir = tmp.path() / "viewer"](std::string_view name) -> std::optional<std::string> {
      if (name == "TERVALON_CONFIG_DIR") return dir.string();
      return std::nullopt;
    };
    hooks.bridge.computer_name = [] { return std::string("viewer"); };
    hooks.bridge.lan_addrs = [](std::uint16_t) { return std::vector<asio::ip::udp::endpoint>{}; };
    hooks.bridge.restart_rendezvous = [] {};
    std::optional<Result<std::shared_ptr<shell::AppState>>> out;
    ASSERT_TRUE(app.run_on_main_blocking(
        [&] { out = shell::setup(app, std::vector<std::string>{}, hooks); }));
    state = out->value();
    dispatcher = std::make_unique<shell::Dispatcher>(app, state);
    auto node = transport::Node::bind(app.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(node);
    *state->node.lock() = *node;
    viewer_env = std::make_shared<const HostEnv>(
        viewer_fakes.env(tervalon::Runtime{app.executor(), &app.blocking()}));
    viewer_link = make_rendezvous_link(viewer_env);
    use_server(*state, *server);
    restart_rendezvous(*viewer_link, state);
    ASSERT_TRUE(wait_online(*state));
  }

  void TearDown() override {
    if (state) {
      std::vector<std::uint64_t> tabs;
      for (auto& [t, s] : *state->sessions.lock()) tabs.push_back(t);
      for (auto t : tabs) st::call(*dispatcher, app, "disconnect", {{"tab", t}});
      *state->rendezvous.lock() = nullptr;
      *state->node.lock() = std::nullopt;
      dispatcher.reset();
      state.reset();
    }
    *host_state->rendezvous.lock() = nullptr;
    *host_state->host.lock() = nullptr;
    *host_state->node.lock() = std::nullopt;
    std::this_thread::sleep_for(100ms);
    server.reset();
  }

  std::string host_id() { return host_state->config->lock()->device_id; }

  // Connects by the host's ID written with spaces; the reply and the tab's events.
  std::pair<st::CallResult, std::vector<std::string>> connect_by_id(std::string id) {
    auto events = std::make_shared<Recorder>();
    Json args = {{"target", fmt::format(" {} {} {} ", id.substr(0, 3), id.substr(3, 3), id.substr(6))},
                 {"password", "abcd2345"},
                 {"code", nullptr},
                 {"remember", false},
                 {"video", {{"__channel", 1}}},
                 {"events", {{"__channel", 2}}}};
    st::CallOptions o;
    o.channels = {{1, std::make_shared<Recorder>()}, {2, events}};
    auto r = st::call(*dispatcher, app, "connect", args, std::move(o));
    auto texts = events->texts();
    texts.resize(std::min(texts.size(), kStagesById.size()));  // the pump may add the cursor
    return {std::move(r), std::move(texts)};
  }

  void check_connect(bool relayed);

  ht::TempFolder tmp;
  ht::Runtime host_rt;
  ht::Fakes fakes;
  ht::Fakes viewer_fakes;
  std::shared_ptr<shell::AppState> host_state = ht::make_state(tmp.path() / "host", "abcd2345");
  std::shared_ptr<const HostEnv> host_env;
  std::shared_ptr<RendezvousLink> host_link;
  std::unique_ptr<server::testing::ServerProcess> server;

  st::TestApp app;
  std::shared_ptr<shell::AppState> state;
  std::unique_ptr<shell::Dispatcher> dispatcher;
  std::shared_ptr<const HostEnv> viewer_env;
  std::shared_ptr<RendezvousLink> viewer_link;
};

// Reaches the host by its ID and checks the tab.
void BridgeServerLoopback::check_connect(bool relayed) {
  auto [result, stages] = connect_by_id(host_id());
  ASSERT_TRUE(result.reply) << result.reply.error();
  EXPECT_EQ((*result.reply)["relayed"], relayed);
  const std::string host_name = computer_name();
  EXPECT_EQ((*result.reply)["peerName"], host_name);
  EXPECT_EQ(stages, kStagesById);
  // The partner is in the book under its nine digits.
  bool recorded = false;
  state->history.read([&](const std::vector<shell::Partner>& list) {
    for (auto& p : list) recorded |= p.id == host_id() && p.name == host_name;
  });
  EXPECT_TRUE(recorded);
  // The tab works: its starting places list through the host.
  auto tab = (*result.reply)["tab"].get<std::uint64_t>();
  auto places = st::call(*dispatcher, app, "list_remote_dir", {{"tab", tab}, {"path", ""}});
  EXPECT_TRUE(places.reply) << places.reply.error();
}

TEST_F(BridgeServerLoopback, ConnectByIdReachesTheHostDirectly) {
  start({"--candidates", "all"});
  // An ID the server does not know: its refusal passes through, after "locating" only.
  auto [offline, stages] = connect_by_id("123456789");
  ASSERT_FALSE(offline.reply);
  EXPECT_EQ(offline.reply.error(), "The computer 123 456 789 is not online");
  EXPECT_EQ(stages, std::vector<std::string>{kStagesById[0]});
  check_connect(false);
}

TEST_F(BridgeServerLoopback, ConnectByIdFallsBackToTheServersRelay) {
  start({"--candidates", "none"});  // no direct candidates: only the relay is left
  check_connect(true);
}

}  // namespace
}  // namespace tervalon::desktop::bridge
