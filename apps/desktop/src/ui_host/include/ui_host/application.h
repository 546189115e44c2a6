#pragma once

// The seam between the UI host and the application on top of it (state, set-up, commands): the
// UI host runs whatever application the program hands it and knows nothing more of it.

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "tervalon/base/error.h"
#include "ui_host/app.h"

namespace tervalon::desktop {

class Application {
 public:
  virtual ~Application() = default;
  // The handler of the page's application commands; lives as long as this object.
  virtual CommandHandler& commands() = 0;
  // Ends the application's work before the process ends or starts again: sessions closed,
  // settings saved. Called on the main thread once the window loop has ended, while the runtime
  // still runs.
  virtual void shutdown() {}
};

// The application's set-up step: called once on the main thread after the window "main" exists
// (not yet shown) and before any command is served; `args` are the process arguments, the
// program path first. An error ends start-up with its message.
using ApplicationFactory = std::function<Result<std::unique_ptr<Application>>(
    AppHandle& app, std::span<const std::string> args)>;

}  // namespace tervalon::desktop
