/*
 * Checks the device record that the shell reports, mostly through the `get_device_info` command
 * and once by calling `device_info` directly. Each test builds a fixture that runs `setup` on the
 * test app's main thread with substitute hooks and a temporary configuration directory, then puts
 * a dispatcher on the resulting state. Tests write straight into the locked stores of that shared
 * state and read the result back as JSON. The last test pins the order in which the reader takes
 * those locks.
 */
#include <future>

#include <gtest/gtest.h>

#include "shell/device_settings.h"
#include "application/dispatcher.h"
#include "application/setup.h"
#include "shell_test_app.h"
#include "tervalon/base/queue.h"

namespace tervalon::desktop::shell {
namespace {

using boost::asio::ip::udp;
using testing::TempDir;
using testing::TestApp;

struct Fixture {
  TempDir tmp;
  TestApp app;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
  // Stays empty for as long as nothing asks for LAN addresses, which lets a test prove that the
  // source was not consulted at all.
  std::vector<std::uint16_t> lan_ports;  // what the LAN address source was asked for

  Fixture() {
    SetupHooks hooks;
    // Nothing is hosted: these tests are about the shell's own commands.
    hooks.start_hosting = [](AppHandle&, std::shared_ptr<AppState>) -> Task<void> { co_return; };
    // Only the configuration directory is answered. Other names read as unset through this hook,
    // so the machine's own environment can't change a result.
    hooks.env = [dir = tmp.path() / "cfg"](std::string_view name) -> std::optional<std::string> {
      if (name == "TERVALON_CONFIG_DIR") return dir.string();
      return std::nullopt;
    };
    hooks.bridge.computer_name = [] { return std::string("Zoë's box"); };
    hooks.bridge.lan_addrs = [this](std::uint16_t port) {
      lan_ports.push_back(port);
      return std::vector<udp::endpoint>{udp::endpoint(boost::asio::ip::make_address("192.168.7.20"), port)};
    };
    std::optional<Result<std::shared_ptr<AppState>>> out;
    // The call blocks until `setup` has run, so `out` can be captured by reference and is filled
    // before the next line reads it.
    EXPECT_TRUE(app.run_on_main_blocking([&] { out = setup(app, std::vector<std::string>{}, hooks); }));
    state = out->value();
    dispatcher = std::make_unique<Dispatcher>(app, state);
  }

  // A failed call is recorded as a test failure and gives null JSON, so the missing reply is never
  // dereferenced.
  Json info() {
    auto r = testing::call(*dispatcher, app, "get_device_info", Json::object());
    EXPECT_TRUE(r.reply) << r.reply.error();
    return r.reply ? *r.reply : Json();
  }
};

// Keeps the iteration order, so comparing the result with a list checks the order of the keys as
// well as their names.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(ShellDeviceInfo, TheRecordOfAFreshStartNotHosting) {
  Fixture f;
  const Json info = f.info();
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{
                               "deviceId", "deviceName", "tempPassword", "hasPermanentPassword",
                               "twoFactor", "askBeforeConnect", "serverAddress", "hasServerKey",
                               "serverStatus", "os", "deviceLayer", "lanAddresses",
                               "hostError"}));
  const auto& cfg = *f.state->config->lock();
  const std::string& id = cfg.device_id;
  ASSERT_EQ(id.size(), 9u);
  // The nine characters are shown in groups of three: 123456789 becomes "123 456 789". The size is
  // asserted first because `substr(6, 3)` throws on a string shorter than six.
  EXPECT_EQ(info["deviceId"], id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6, 3));
  EXPECT_EQ(info["deviceName"], "Zoë's box");
  EXPECT_EQ(info["tempPassword"], *f.state->temp_password->lock());
  EXPECT_EQ(info["hasPermanentPassword"], false);
  EXPECT_EQ(info["twoFactor"], false);
  EXPECT_EQ(info["askBeforeConnect"], false);
  EXPECT_EQ(info["serverAddress"], cfg.rendezvous_server);
  EXPECT_EQ(info["hasServerKey"], !cfg.server_key.empty());
  EXPECT_EQ(info["serverStatus"].dump(), R"({"state":"notConfigured"})");
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["lanAddresses"], Json::array());
  EXPECT_TRUE(info["hostError"].is_null());
  // Without a running host there is no port to show, so the address source must not even be asked.
  EXPECT_TRUE(f.lan_ports.empty());
}

TEST(ShellDeviceInfo, ShowsWhatTheBridgeStored) {
  Fixture f;
  // Hosting failed to start.
  *f.state->host_error.lock() = "could not bind 0.0.0.0:0: Address in use";
  *f.state->server_status.lock() = ServerStatusUi::error("lost connection to the server");
  Json info = f.info();
  EXPECT_EQ(info["hostError"], "could not bind 0.0.0.0:0: Address in use");
  EXPECT_EQ(info["lanAddresses"], Json::array());
  EXPECT_EQ(info["serverStatus"].dump(), R"({"state":"error","detail":"lost connection to the server"})");

  // A running host on another port than the usual one: the LAN addresses carry its port.
  f.state->host_error.lock()->reset();
  auto sessions = std::make_shared<session::host::SessionTable>();
  auto wake = std::make_shared<Wake>(f.app.executor());
  *f.state->host.lock() = std::make_shared<session::host::HostHandle>(
      udp::endpoint(udp::v4(), 40123), sessions, wake, f.app.executor());
  *f.state->server_status.lock() = ServerStatusUi{ServerStatusUi::State::Ready, {}};
  {
    // The block ends the lock before `info()` runs. The command takes the same lock on the main
    // thread and would otherwise wait for this one.
    auto cfg = f.state->config->lock();
    cfg->server_key = "   ";
    cfg->ask_before_connect = true;
  }
  info = f.info();
  EXPECT_EQ(info["lanAddresses"], Json::array({"192.168.7.20:40123"}));
  // Exactly one entry: the earlier `info()` call, made with no host, added nothing, and this one
  // asked once with the host's bound port.
  EXPECT_EQ(f.lan_ports, std::vector<std::uint16_t>{40123});
  EXPECT_TRUE(info["hostError"].is_null());
  EXPECT_EQ(info["serverStatus"].dump(), R"({"state":"ready"})");
  EXPECT_EQ(info["hasServerKey"], true);  // as stored, not trimmed
  EXPECT_EQ(info["askBeforeConnect"], true);

  *f.state->server_status.lock() = ServerStatusUi{ServerStatusUi::State::Connecting, {}};
  // The record is a snapshot, so a changed status needs a new call.
  EXPECT_EQ(f.info()["serverStatus"].dump(), R"({"state":"connecting"})");
}

TEST(ShellDeviceInfo, RegeneratingThePasswordReplacesItAtOnce) {
  Fixture f;
  // Copied, not referenced, because the command replaces the stored value.
  const std::string before = *f.state->temp_password->lock();
  auto r = testing::call(*f.dispatcher, f.app, "regenerate_password", Json::object());
  ASSERT_TRUE(r.reply);
  const std::string after = *f.state->temp_password->lock();
  EXPECT_NE(after, before);
  EXPECT_EQ((*r.reply)["tempPassword"], after);
  // Never saved.
  for (const auto& content : testing::all_file_contents(f.tmp.path())) {
    EXPECT_EQ(content.find(after), std::string::npos);
  }
}

// The configuration comes first in the lock order: a reader waiting for it holds none of the locks
// nested inside it, so the host's sign-in secrets (configuration, then one-time password) and the
// bridge's single stores never wait on it in a cycle.
TEST(ShellDeviceInfo, TakesTheConfigurationBeforeTheLocksNestedInIt) {
  Fixture f;
  auto cfg = f.state->config->lock();
  // The reader needs its own thread, since it is meant to block on the configuration held here.
  auto reader = std::async(std::launch::async, [&] { return device_info(*f.state); });
  // Gives the reader time to reach the lock it waits for. A lock wrongly taken earlier would be
  // held by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto others = std::async(std::launch::async, [&] {
    auto host = f.state->host.lock();
    auto temp = f.state->temp_password->lock();
    auto status = f.state->server_status.lock();
    auto error = f.state->host_error.lock();
  });
  // EXPECT, not ASSERT: returning here would destroy the futures first, and their destructors wait
  // for threads that need `cfg`, which would still be locked.
  EXPECT_EQ(others.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a lock nested inside the configuration was taken before it";
  // The reader must still be waiting. Had it finished, it would not have needed the configuration,
  // and the check above would prove nothing.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  cfg.unlock();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get()["tempPassword"], *f.state->temp_password->lock());
}

}  // namespace
}  // namespace tervalon::desktop::shell
