#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "state/state.h"
#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "ui_host/app.h"

namespace tervalon::desktop::shell {

// Reads an environment variable; nothing when unset.
using EnvFn = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

// What the set-up step takes from outside. Empty members get their defaults.
struct SetupHooks {
  // Starts hosting; spawned on the runtime as a detached task once the state exists.
  // Default: logs that hosting is not started.
  std::function<Task<void>(AppHandle& app, std::shared_ptr<AppState> state)> start_hosting;
  // Put into AppState::bridge; see BridgeHooks for each default.
  BridgeHooks bridge;
  // Default: the XDG autostart entry of the running program, from `env`.
  std::shared_ptr<const LaunchAtLogin> launch_at_login;
  EnvFn env;  // default: the process environment
};

// The configuration folder: TERVALON_CONFIG_DIR as given (empty means the working folder), else
// the XDG data folder ($XDG_DATA_HOME, or ~/.local/share; a relative XDG_DATA_HOME is ignored)
// joined with the bundle identifier. Fails when neither that variable nor HOME is usable.
Result<std::filesystem::path> config_dir_from_env(const EnvFn& env);

// Whether the process arguments ask for a start at login: some argument is exactly
// "--autostart".
bool started_at_login(std::span<const std::string> argv);

// The set-up step; run once on the main thread after the window "main" exists and before any
// command is served. In order: picks the configuration folder (creating it 0700 when missing),
// loads or creates the device configuration, makes the one-time password (memory only), builds
// the state with the partner book loaded, minimizes "main" when `argv` (program path included)
// holds "--autostart", and spawns the hosting start-up without waiting for it. A failure (no
// folder, a ConfigError with its message) ends the step: nothing is hosted and nothing is
// written.
Result<std::shared_ptr<AppState>> setup(AppHandle& app, std::span<const std::string> argv,
                                        SetupHooks hooks = {});

}  // namespace tervalon::desktop::shell
