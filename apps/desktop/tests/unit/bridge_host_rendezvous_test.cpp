/*
 * Checks how restart_rendezvous turns the stored settings and the bound node into a running
 * rendezvous client, and which client's status reaches the user interface. LinkFixture replaces
 * link->start_client with a function that starts a real client but also records its configuration
 * and callback. A test binds a node, writes the settings, then restarts; afterwards the client is
 * in state->rendezvous, and its status is in both state->server_status and the emitted lines. A
 * restart that cannot start a client leaves that slot empty.
 */
#include <gtest/gtest.h>

#include "session_bridge/rendezvous_link.h"
#include "bridge_host_fakes.h"

namespace tervalon::desktop::bridge {
namespace {

using namespace testing;
namespace rv = session::rendezvous;

// Members go in reverse order, so the clients, the link and the state are released before the
// runtime joins its threads.
struct LinkFixture {
  TempFolder tmp;
  Runtime rt;
  Fakes fakes;
  std::shared_ptr<shell::AppState> state = make_state(tmp.path());
  std::shared_ptr<RendezvousLink> link;
  std::mutex mu;
  std::vector<rv::RendezvousConfig> configs;
  std::vector<rv::IncomingFn> callbacks;
  std::vector<std::shared_ptr<rv::RendezvousClient>> started;
  // Read at each start, so a test that needs other timings must set them before it calls
  // restart_rendezvous.
  rv::Timing timing;

  LinkFixture() {
    link = make_rendezvous_link(std::make_shared<const HostEnv>(fakes.env(rt.runtime())));
    // A real client towards a loopback port where nobody answers.
    timing.handshake = std::chrono::milliseconds(60'000);
    link->start_client = [this](transport::Node node, rv::RendezvousConfig config,
                                rv::IncomingFn on_incoming) {
      // The client is started with copies first; the originals are then moved into the records.
      // Moving them earlier would hand the client empty settings.
      auto c = rv::RendezvousClient::start(rt.executor(), node, config, on_incoming, timing);
      std::lock_guard lock(mu);
      configs.push_back(std::move(config));
      callbacks.push_back(std::move(on_incoming));
      // This strong reference keeps a replaced client alive until the fixture ends.
      started.push_back(c);
      return c;
    };
  }
  ~LinkFixture() {
    // Weak references show when the clients are really gone, once the strong ones held here and in
    // the state's slot are dropped.
    std::vector<std::weak_ptr<rv::RendezvousClient>> gone;
    {
      std::lock_guard lock(mu);
      for (auto& c : started) gone.push_back(c);
      started.clear();
    }
    *state->rendezvous.lock() = nullptr;
    // The clients' tasks end on the runtime; it must not stop under them.
    for (int i = 0; i < 500; ++i) {
      bool all = true;
      for (auto& g : gone) all = all && g.expired();
      if (all) break;
      std::this_thread::sleep_for(2ms);
    }
    // An expired client is no proof that its last task has left the runtime's threads, so these
    // get a moment more.
    std::this_thread::sleep_for(50ms);
  }
  // Port 0 lets the system pick a free one, so tests can run side by side. A failed ASSERT leaves
  // just this helper, and the slot then stays empty.
  void bind_node() {
    auto node = transport::Node::bind(rt.executor(),
                                      {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(node) << node.error().to_string();
    *state->node.lock() = *node;
  }
  // Nothing restarts here; the link takes up the new values at the next restart_rendezvous.
  void settings(std::string server, std::string key) {
    auto cfg = state->config->lock();
    cfg->rendezvous_server = std::move(server);
    cfg->server_key = std::move(key);
  }
  std::shared_ptr<rv::RendezvousClient> current() { return *state->rendezvous.lock(); }
  std::string status() { return state->server_status.lock()->to_json().dump(); }
};

const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The settings are complete, so the missing node alone stops the restart: no client, no emitted
// line, and the status keeps its initial value.
TEST(BridgeHostRendezvous, ARestartWithoutANodeChangesNothing) {
  LinkFixture f;
  f.settings("127.0.0.1:9", kKey);
  restart_rendezvous(*f.link, f.state);
  EXPECT_EQ(f.current(), nullptr);
  EXPECT_TRUE(f.configs.empty());
  EXPECT_TRUE(f.fakes.emitter->lines().empty());
  EXPECT_EQ(f.status(), R"({"state":"notConfigured"})");
}

// A working client is started first, so the second restart has something to drop. One recorded
// configuration at the end proves that no second client was started.
TEST(BridgeHostRendezvous, EmptySettingsAfterTrimmingMeanNotConfigured) {
  // U+3000 is a space outside ASCII, so the trimming must know Unicode white space as well as tabs
  // and line breaks.
  const std::pair<std::string, std::string> cases[] = {
      {"", kKey}, {"   ", kKey}, {"\u3000\t", kKey}, {"127.0.0.1:9", ""}, {"127.0.0.1:9", " \n"}};
  for (const auto& [server, key] : cases) {
    LinkFixture f;
    f.bind_node();
    f.settings("127.0.0.1:9", kKey);
    restart_rendezvous(*f.link, f.state);
    ASSERT_NE(f.current(), nullptr);
    f.settings(server, key);
    restart_rendezvous(*f.link, f.state);
    EXPECT_EQ(f.current(), nullptr) << server;
    EXPECT_TRUE(f.fakes.emitter->wait_for(R"(server-status {"state":"notConfigured"})"));
    EXPECT_EQ(f.status(), R"({"state":"notConfigured"})");
    EXPECT_EQ(f.configs.size(), 1u);
  }
}

TEST(BridgeHostRendezvous, TheClientGetsTheSettingsAsStoredAndItsStatusIsPublished) {
  LinkFixture f;
  f.bind_node();
  f.settings(" 127.0.0.1:9 ", " " + kKey);
  restart_rendezvous(*f.link, f.state);
  ASSERT_EQ(f.configs.size(), 1u);
  EXPECT_EQ(f.configs[0].server, " 127.0.0.1:9 ");
  EXPECT_EQ(f.configs[0].server_key, " " + kKey);
  {
    auto cfg = f.state->config->lock();
    EXPECT_EQ(f.configs[0].device_id, cfg->device_id);
    EXPECT_EQ(f.configs[0].identity_seed, *cfg->identity_secret());
  }
  EXPECT_FALSE(f.configs[0].device_name.empty());
  EXPECT_EQ(f.current(), f.started[0]);
  ASSERT_TRUE(f.fakes.emitter->wait_for(R"(server-status {"state":"connecting"})"));
  // The first line must already be connecting, with no other state shown before it.
  EXPECT_EQ(f.fakes.emitter->lines().front(), R"(server-status {"state":"connecting"})");
}

TEST(BridgeHostRendezvous, AFailingLinkShowsTheClientsMessage) {
  LinkFixture f;
  // The short handshake limit brings the failure quickly, and the long pause leaves time to
  // compare the shown status with the client's before it tries again.
  f.timing.handshake = std::chrono::milliseconds(50);
  f.timing.first_pause = std::chrono::milliseconds(60'000);
  f.bind_node();
  f.settings("127.0.0.1:9", kKey);
  restart_rendezvous(*f.link, f.state);
  // Polls in real time for at most a minute; if the error never comes, the assertion below prints
  // the status that was shown instead.
  for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       (!f.status().starts_with(R"({"state":"error")")) && std::chrono::steady_clock::now() < wait_end;)
    std::this_thread::sleep_for(10ms);
  const auto shown = f.status();
  ASSERT_TRUE(shown.starts_with(R"({"state":"error","detail":")")) << shown;
  // The expected text is built from the client's own status, so the test does not depend on the
  // wording of the message.
  auto seen = f.current()->status().current();
  EXPECT_EQ(shown, shell::ServerStatusUi::error(seen.text).to_json().dump());
  EXPECT_TRUE(f.fakes.emitter->wait_for("server-status " + shown));
}

TEST(BridgeHostRendezvous, AReplacedClientNeverPublishes) {
  LinkFixture f;
  f.bind_node();
  f.settings("127.0.0.1:9", kKey);
  restart_rendezvous(*f.link, f.state);
  auto old_client = f.current();
  std::weak_ptr<rv::RendezvousClient> old = old_client;
  restart_rendezvous(*f.link, f.state);
  // Both pointers are held, so the two clients cannot share an address and the comparison is
  // sound.
  ASSERT_NE(f.current(), old_client);
  // The old client still runs (a lookup holds it), yet its states are not shown.
  EXPECT_FALSE(publish_if_current(*f.fakes.emitter, *f.state, old,
                                  rv::ServerStatus::online("1.2.3.4:5")));
  // The refused call must also leave the stored status alone; whatever the new client has reported
  // by now, it is not ready.
  EXPECT_NE(f.status(), R"({"state":"ready"})");
  EXPECT_TRUE(publish_if_current(*f.fakes.emitter, *f.state, f.current(),
                                 rv::ServerStatus::online("1.2.3.4:5")));
  EXPECT_EQ(f.status(), R"({"state":"ready"})");
  // A client that is gone is never current, whatever the slot holds now.
  old_client.reset();
  *f.state->rendezvous.lock() = nullptr;
  EXPECT_FALSE(publish_if_current(*f.fakes.emitter, *f.state, old, rv::ServerStatus::connecting()));
  // An empty weak pointer locks to null and the slot is null too, so comparing the two pointers
  // alone would take them for equal.
  EXPECT_FALSE(publish_if_current(*f.fakes.emitter, *f.state, {}, rv::ServerStatus::connecting()));
}

TEST(BridgeHostRendezvous, AnUnreadableIdentityReplacesReadyByAnError) {
  LinkFixture f;
  f.bind_node();
  f.settings("127.0.0.1:9", kKey);
  restart_rendezvous(*f.link, f.state);
  // Ready is set by hand, since no server answers here. The restart has to replace it, or the user
  // would still see a working link.
  set_server_status(*f.fakes.emitter, *f.state, {shell::ServerStatusUi::State::Ready, {}});
  f.state->config->lock()->identity_key = "not base64!";
  restart_rendezvous(*f.link, f.state);
  EXPECT_EQ(f.current(), nullptr);
  // The count stays at one: the identity is read before a client is started, and the failure ends
  // the restart there.
  EXPECT_EQ(f.configs.size(), 1u);
  const auto shown = f.status();
  // Only the beginning is compared, because the rest is the reason given by whatever read the key.
  EXPECT_TRUE(shown.starts_with(
      R"({"state":"error","detail":"This computer's identity key cannot be read: )"))
      << shown;
  EXPECT_EQ(f.fakes.emitter->lines().back(), "server-status " + shown);
}

TEST(BridgeHostRendezvous, AnAnnouncedControllerIsPreparedFor) {
  LinkFixture f;
  f.bind_node();
  f.settings("127.0.0.1:9", kKey);
  restart_rendezvous(*f.link, f.state);
  ASSERT_EQ(f.callbacks.size(), 1u);
  rv::IncomingRequest request;
  request.controller_id = "111222333";
  request.path.addrs = {{asio::ip::make_address("127.0.0.1"), 9}};
  // The count is read straight after the callback, without waiting, so the preparation must be
  // registered before the callback returns and still be running then.
  f.callbacks[0](request);  // returns at once
  EXPECT_EQ(f.link->preparations->running(), 1u);
}

}  // namespace
}  // namespace tervalon::desktop::bridge
