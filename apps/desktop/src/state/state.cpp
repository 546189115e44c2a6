/*
 * Builds the shared application state, loading the partner book from the configuration folder as
 * it does so, and supplies the system clock and the JSON form of the rendezvous status.
 */
#include "state/state.h"

#include "tervalon/config/totp.h"

namespace tervalon::desktop::shell {

Json ServerStatusUi::to_json() const {
  switch (state) {
    case State::NotConfigured:
      return Json{{"state", "notConfigured"}};
    case State::Connecting:
      return Json{{"state", "connecting"}};
    case State::Ready:
      return Json{{"state", "ready"}};
    case State::Error:
      break;
  }
  Json j = Json::object();
  j["state"] = "error";
  j["detail"] = detail;
  return j;
}

ShellClock ShellClock::system() {
  return {config::totp::now_secs,
          [](std::chrono::milliseconds d) -> Task<void> { return async::sleep_for(d); }};
}

// The book is loaded from the member config_dir, since `dir` has been moved from by then. This
// relies on config_dir being declared before history: members are initialized in declaration
// order, whatever the order of this list.
AppState::AppState(std::filesystem::path dir, config::DeviceConfig cfg, std::string password,
                   BridgeHooks hooks, std::shared_ptr<const LaunchAtLogin> login)
    : config_dir(std::move(dir)),
      config(std::make_shared<Locked<config::DeviceConfig>>(std::move(cfg))),
      temp_password(std::make_shared<Locked<std::string>>(std::move(password))),
      history(History::load(config_dir)),
      bridge(std::move(hooks)),
      launch_at_login(std::move(login)) {}

}  // namespace tervalon::desktop::shell
