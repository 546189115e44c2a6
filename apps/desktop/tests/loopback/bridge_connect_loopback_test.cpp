// Two sides in one process over loopback QUIC: a host on the test pattern with a recording
// injector, and this program's bridge connecting to it by address through the dispatcher.

#include <gtest/gtest.h>

#include "../../../../components/session/tests/loopback/host_fixture.h"
#include "../unit/shell_test_app.h"
#include "bridge/connect.h"
#include "bridge/tab_commands.h"
#include "shell/dispatcher.h"
#include "shell/setup.h"
#include "shell/shell.h"
#include "tervalon/transport/stream_types.h"

namespace tervalon::desktop::bridge {
namespace {

using namespace std::chrono_literals;

class Recorder final : public Channel {
 public:
  bool send_json(const Json& m) override {
    std::lock_guard lock(mu);
    json.push_back(m.dump());
    cv.notify_all();
    return true;
  }
  bool send_bytes(std::span<const std::uint8_t> b) override {
    std::lock_guard lock(mu);
    bytes.emplace_back(b.begin(), b.end());
    cv.notify_all();
    return true;
  }
  bool wait(std::function<bool()> pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    return json;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> json;
  std::vector<std::vector<std::uint8_t>> bytes;
};

class BridgeLoopback : public session::host::testing::HostFixture {
 protected:
  BridgeLoopback() {
    shell::SetupHooks hooks;
    hooks.env = [dir = tmp.path() / "cfg"](std::string_view name) -> std::optional<std::string> {
      if (name == "TERVALON_CONFIG_DIR") return dir.string();
      return std::nullopt;
    };
    hooks.bridge.computer_name = [] { return std::string("viewer"); };
    hooks.bridge.lan_addrs = [](std::uint16_t) {
      return std::vector<boost::asio::ip::udp::endpoint>{};
    };
    hooks.bridge.restart_rendezvous = [] {};
    std::optional<Result<std::shared_ptr<shell::AppState>>> out;
    EXPECT_TRUE(app.run_on_main_blocking(
        [&] { out = shell::setup(app, std::vector<std::string>{}, hooks); }));
    state = out->value();
    dispatcher = std::make_unique<shell::Dispatcher>(app, state);
    auto node = transport::Node::bind(
        app.executor(),
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(node);
    *state->node.lock() = *node;
  }
  ~BridgeLoopback() override {
    // Every tab closed before the host fixture checks that its sessions ended.
    std::vector<std::uint64_t> tabs;
    for (auto& [t, s] : *state->sessions.lock()) tabs.push_back(t);
    for (auto t : tabs) call("disconnect", {{"tab", t}});
    *state->node.lock() = std::nullopt;
    dispatcher.reset();
    state.reset();
  }

  testing::CallResult call(std::string command, Json args,
                           std::map<std::uint64_t, std::shared_ptr<Channel>> channels = {}) {
    testing::CallOptions o;
    o.channels = std::move(channels);
    return testing::call(*dispatcher, app, std::move(command), std::move(args), std::move(o));
  }

  struct Tab {
    testing::CallResult result;
    std::shared_ptr<Recorder> video = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  };
  Tab connect(std::string password) {
    Tab t;
    Json args = {{"target", fmt::format("127.0.0.1:{}", host_addr().port())},
                 {"password", std::move(password)},
                 {"code", nullptr},
                 {"remember", false},
                 {"video", {{"__channel", 1}}},
                 {"events", {{"__channel", 2}}}};
    t.result = call("connect", args, {{1, t.video}, {2, t.events}});
    return t;
  }

  testing::TempDir tmp;
  testing::TestApp app;
  std::shared_ptr<shell::AppState> state;
  std::unique_ptr<shell::Dispatcher> dispatcher;
};

TEST_F(BridgeLoopback, ConnectByAddressCarriesVideoInputAndEndsOnDisconnect) {
  start();
  // A wrong password uses no tab number.
  auto wrong = connect("nope");
  ASSERT_FALSE(wrong.result.reply);
  EXPECT_EQ(wrong.result.reply.error(), "Wrong password");

  auto tab = connect(session::host::testing::kOneTime);
  ASSERT_TRUE(tab.result.reply) << tab.result.reply.error();
  const Json& c = *tab.result.reply;
  EXPECT_EQ(c["tab"], 1);
  EXPECT_EQ(c["peerName"], "Host");
  EXPECT_EQ(c["peerOs"], "macos");
  ASSERT_EQ(c["displays"].size(), 1u);
  EXPECT_EQ(c["displays"][0]["width"], 64);
  EXPECT_EQ(c["displays"][0]["height"], 48);
  EXPECT_EQ(c["relayed"], false);
  EXPECT_EQ(c["chat"], true);
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tab", "peerName", "peerOs", "displays", "activeDisplay",
                                            "controlAllowed", "relayed", "chat", "actions"}));
  // The stages come first; the pump may already have added the host's cursor.
  auto first = tab.events->texts();
  first.resize(std::min<std::size_t>(first.size(), 3));
  EXPECT_EQ(first,
            (std::vector<std::string>{R"({"kind":"progress","stage":"connecting"})",
                                      R"({"kind":"progress","stage":"authenticating"})",
                                      R"({"kind":"progress","stage":"waiting"})"}));

  // Video: whole packets with their header, the first a key frame of the pattern.
  ASSERT_TRUE(tab.video->wait([&] { return !tab.video->bytes.empty(); }));
  {
    std::lock_guard lock(tab.video->mu);
    auto packet = transport::VideoPacket::from_bytes(tab.video->bytes.front());
    ASSERT_TRUE(packet);
    EXPECT_FALSE(packet->data.empty());
  }

  // Input reaches the host's injector in order.
  const auto before = injections->snapshot().size();
  auto sent = call("send_input",
                   {{"tab", 1},
                    {"events", Json::parse(R"([{"t":"move","x":0.5,"y":0.5},
                                               ["button",0.5,0.5,0,true],
                                               {"t":"button","x":0.5,"y":0.5,"button":0,"down":false},
                                               {"t":"key","code":"KeyA","down":true},
                                               {"t":"key","code":"KeyA","down":false}])")}});
  ASSERT_TRUE(sent.reply) << sent.reply.error();
  ASSERT_TRUE(injections->wait_for_count(before + 5));
  auto calls = injections->snapshot();
  std::vector<std::string> tail;
  for (auto i = before; i < calls.size(); ++i)
    if (calls[i] != "release_all") tail.push_back(calls[i]);
  ASSERT_GE(tail.size(), 5u);
  EXPECT_EQ(tail[1], "button 0 down");
  EXPECT_EQ(tail[2], "button 0 up");
  EXPECT_EQ(tail[3], "key KeyA down");
  EXPECT_EQ(tail[4], "key KeyA up");

  // The starting places list through the host.
  auto places = call("list_remote_dir", {{"tab", 1}, {"path", ""}});
  ASSERT_TRUE(places.reply) << places.reply.error();
  EXPECT_EQ((*places.reply)["path"], "");
  EXPECT_EQ((*places.reply)["parent"], "");

  // Disconnect twice: null both times; the pump reports one "closed" without a reason.
  EXPECT_EQ(*call("disconnect", {{"tab", 1}}).reply, Json(nullptr));
  EXPECT_EQ(*call("disconnect", {{"tab", 1}}).reply, Json(nullptr));
  ASSERT_TRUE(tab.events->wait([&] {
    return !tab.events->json.empty() && tab.events->json.back().find("closed") != std::string::npos;
  }));
  EXPECT_EQ(tab.events->texts().back(), R"({"kind":"closed","reason":null})");
  EXPECT_EQ(call("send_input", {{"tab", 1}, {"events", Json::array()}}).reply.error(),
            "not connected");

  // The next connect gets the next number.
  auto again = connect(session::host::testing::kOneTime);
  ASSERT_TRUE(again.result.reply) << again.result.reply.error();
  EXPECT_EQ((*again.result.reply)["tab"], 2);
}

// The program's end (or its restart) closes every tab the way a disconnect does and leaves the
// configuration saved.
TEST_F(BridgeLoopback, ShuttingDownClosesTabsAndSavesTheConfiguration) {
  start();
  auto tab = connect(session::host::testing::kOneTime);
  ASSERT_TRUE(tab.result.reply) << tab.result.reply.error();
  const auto config = tmp.path() / "cfg" / "config.toml";
  std::filesystem::remove(config);

  shell::shut_down(app, *state);
  EXPECT_TRUE(state->sessions.lock()->empty());
  EXPECT_TRUE(events->wait_for<session::host::event::Disconnected>()) << "the host was told";
  ASSERT_TRUE(tab.events->wait([&] {
    return !tab.events->json.empty() && tab.events->json.back().find("closed") != std::string::npos;
  }));
  EXPECT_EQ(tab.events->texts().back(), R"({"kind":"closed","reason":null})");
  EXPECT_TRUE(std::filesystem::exists(config));
}

}  // namespace
}  // namespace tervalon::desktop::bridge
