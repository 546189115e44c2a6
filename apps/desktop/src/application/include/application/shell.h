#pragma once

// The shell as the UI host starts it: the set-up step, then the command handler over the state
// it made. The UI host's set-up hook calls Shell::start on the main thread once the window "main"
// exists, and serves the page's application commands with commands().

#include <memory>
#include <span>
#include <string>

#include "application/dispatcher.h"
#include "application/setup.h"
#include "state/state.h"
#include "tervalon/base/error.h"
#include "ui_host/app.h"
#include "ui_host/application.h"

namespace tervalon::desktop::shell {

// Closes the open tabs and the host's sessions (each partner is told), stops hosting and the
// rendezvous link, and saves the device configuration. Waits a few seconds at most; call it off
// the runtime's threads, while the runtime still runs.
void shut_down(AppHandle& app, AppState& state);

class Shell {
 public:
  // Runs setup(app, argv, hooks); its error is start-up's error.
  static Result<std::unique_ptr<Shell>> start(AppHandle& app, std::span<const std::string> argv,
                                              SetupHooks hooks = {});

  CommandHandler& commands() { return dispatcher_; }
  // Before the process ends or starts again: shut_down on its state.
  void shutdown();
  const std::shared_ptr<AppState>& state() const { return state_; }

 private:
  Shell(AppHandle& app, std::shared_ptr<AppState> state)
      : app_(app), state_(std::move(state)), dispatcher_(app, state_) {}
  AppHandle& app_;
  std::shared_ptr<AppState> state_;
  Dispatcher dispatcher_;
};

}  // namespace tervalon::desktop::shell

namespace tervalon::desktop {

// The shell as the UI host's application (ui_host/application.h): Shell::start with its defaults.
Result<std::unique_ptr<Application>> make_application(AppHandle& app,
                                                      std::span<const std::string> args);

}  // namespace tervalon::desktop
