#include "ui_host/application.h"

namespace tervalon::desktop {
namespace {

// Until the application shell is wired in: no application commands; the one argument the
// set-up step interprets is honoured here so the window behaves the same.
class NoCommands final : public CommandHandler {
 public:
  bool handle(Call&) override { return false; }
};

class BareApplication final : public Application {
 public:
  CommandHandler& commands() override { return commands_; }

 private:
  NoCommands commands_;
};

}  // namespace

Result<std::unique_ptr<Application>> make_application(AppHandle& app,
                                                      std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == "--autostart") {
      if (app.has_window("main")) app.minimize("main");
      break;
    }
  }
  return std::make_unique<BareApplication>();
}

}  // namespace tervalon::desktop
