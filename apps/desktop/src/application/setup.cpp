/*
 * Builds the shell's state at start-up and fills in the hooks the caller left empty. The steps
 * that can fail come first: the folder is picked and made and the configuration loaded, and only
 * then is AppState created. Defaults that need the state are put in afterwards; the lambdas here
 * that are stored inside it hold it weakly, since a strong pointer would keep the state alive for
 * good. Hosting is spawned last, when the hooks are in place, and its task owns a share of the
 * state while it runs.
 */
#include "application/setup.h"

#include <cstdlib>

#include "session_bridge/host_start.h"
#include "session_bridge/identity.h"
#include "state/ids.h"
#include "shell/privacy.h"
#include "tervalon/base/log.h"
#include "tervalon/base/private_files.h"
#include "tervalon/config/config.h"
#include "tervalon/wayland/portal.h"

namespace tervalon::desktop::shell {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("shell"); }

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
  // variable set to nothing comes back as an empty string, not as unset.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::filesystem::path> config_dir_from_env(const EnvFn& env) {
  if (auto dir = env(kConfigDirVar)) return std::filesystem::path(*dir);
  std::filesystem::path data;
  // A relative value falls through to HOME: XDG_DATA_HOME "data" with HOME "/home/u" gives
  // /home/u/.local/share joined with kBundleId.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    data = *xdg;
  } else if (auto home = env("HOME"); home && std::filesystem::path(*home).is_absolute()) {
    data = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return fail("cannot find the application data folder: neither XDG_DATA_HOME nor HOME is set");
  }
  return data / kBundleId;
}

bool started_at_login(std::span<const std::string> argv) {
  for (const auto& arg : argv) {
    if (arg == kAutostartArg) return true;
  }
  return false;
}

Result<std::shared_ptr<AppState>> setup(AppHandle& app, std::span<const std::string> argv,
                                        SetupHooks hooks) {
  // Set before the other steps, because the autostart entry and the configuration folder are both
  // looked up through it.
  if (!hooks.env) hooks.env = process_env;
  if (!hooks.start_hosting) hooks.start_hosting = bridge::start_hosting;
  if (!hooks.bridge.computer_name) hooks.bridge.computer_name = bridge::computer_name;
  if (!hooks.bridge.lan_addrs) hooks.bridge.lan_addrs = transport::node::lan_addrs;

  if (!hooks.launch_at_login) {
    // Failing here does not end start-up: launch_at_login stays null, and whoever uses it must
    // allow for that.
    if (auto l = LaunchAtLogin::for_this_program(hooks.env)) {
      hooks.launch_at_login = std::make_shared<const LaunchAtLogin>(std::move(*l));
    }
  }

  auto dir = config_dir_from_env(hooks.env);
  if (!dir) return fail(std::move(dir.error()));
  // Made here so that a failure names the folder; the configuration then refuses a folder that
  // is not this user's alone.
  if (auto made = private_files::make_folders(*dir); !made) return fail(std::move(made.error().text));

  // Up to this point nothing is spawned and no state exists, so a failure can return without
  // anything to stop.
  auto cfg = config::DeviceConfig::load_or_create(*dir);
  if (!cfg) return fail(cfg.error().to_string());
  logger()->info("configuration folder {}", dir->string());
  // Where the desktop portal lets a session be restored, its next start needs no dialog.
  wayland::PortalSession::keep_restore_tokens(*dir / kPortalRestoreTokenFile);

  // The bridge hooks are moved into the state here; the code below must work on state->bridge, no
  // longer on hooks.bridge.
  auto state = std::make_shared<AppState>(*dir, std::move(*cfg), config::generate_temp_password(),
                                          std::move(hooks.bridge),
                                          std::move(hooks.launch_at_login));

  // Made here: the link reaches the state, which must exist first.
  if (!state->bridge.restart_rendezvous) {
    state->bridge.restart_rendezvous = bridge::rendezvous_restarter(app, state);
  }

  if (!state->privacy.set) {
    // Weak: the state owns this function.
    state->privacy.set = [&app, weak = std::weak_ptr<AppState>(state)](
                             std::uint64_t session, bool on) -> std::expected<void, std::string> {
      auto s = weak.lock();
      if (!s) return std::unexpected(std::string(privacy::kUnavailable) + "Tervalon is closing");
      auto done = privacy::set(app, s, session, on);
      if (!done) return std::unexpected(done.error().to_string());
      return {};
    };
  }

  if (!state->bridge.our_hello) {
    // Once the state is gone the greeting is a default Hello rather than an error.
    state->bridge.our_hello = [weak = std::weak_ptr<AppState>(state)] {
      auto s = weak.lock();
      return s ? bridge::our_hello(*s) : protocol::Hello{};
    };
  }

  // The partner book as an outgoing connect uses it; weak, as the state owns these functions.
  std::weak_ptr<AppState> weak = state;
  auto& b = state->bridge;
  if (!b.saved_password) {
    b.saved_password = [weak](const std::string& key) -> std::optional<std::string> {
      auto s = weak.lock();
      return s ? s->history.password(key) : std::nullopt;
    };
  }
  if (!b.set_password) {
    b.set_password = [weak](const std::string& key, std::optional<std::string> password) {
      if (auto s = weak.lock()) s->history.set_password(key, std::move(password));
    };
  }
  if (!b.record_partner) {
    b.record_partner = [weak](const std::string& key, const std::string& name,
                              const std::string& os, const std::vector<std::string>& macs) {
      if (auto s = weak.lock()) s->history.record(key, name, os, macs);
    };
  }

  if (!b.presence) {
    b.presence = [weak]() -> std::optional<PresenceQuery> {
      auto s = weak.lock();
      if (!s) return std::nullopt;
      // The lock lasts for this statement only. The copied pointer keeps the client alive for the
      // query even if the state's own pointer is reset meanwhile, as shut_down does.
      std::shared_ptr<session::rendezvous::RendezvousClient> client = *s->rendezvous.lock();
      if (!client) return std::nullopt;
      // The query keeps the client it was made with.
      return [client](std::vector<std::string> ids) { return client->presence(std::move(ids)); };
    };
  }

  if (started_at_login(argv) && app.has_window(kMainWindow)) app.minimize(kMainWindow);

  // co_spawn keeps the lambda itself alive as long as its coroutine, so the captured start
  // function and state last through the wait. `app` is held by reference and must outlive the
  // task.
  asio::co_spawn(
      app.executor(),
      [start = std::move(hooks.start_hosting), &app, state]() -> Task<void> {
        co_await start(app, state);
      },
      [](std::exception_ptr e) {
        // A null pointer means the task ended normally. Otherwise rethrowing is the way to get at
        // the exception's text.
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          logger()->error("hosting start-up ended with an exception: {}", ex.what());
        } catch (...) {
          logger()->error("hosting start-up ended with an exception");
        }
      });
  return state;
}

}  // namespace tervalon::desktop::shell
