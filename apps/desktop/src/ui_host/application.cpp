#include "ui_host/application.h"

// The application shell, when it is part of the build (CMake defines TERVALON_HAVE_SHELL);
// otherwise a bare application so the UI host builds and runs on its own.
#ifdef TERVALON_HAVE_SHELL
#include "shell/shell.h"
#endif

namespace tervalon::desktop {
namespace {

#ifdef TERVALON_HAVE_SHELL

class ShellApplication final : public Application {
 public:
  explicit ShellApplication(std::unique_ptr<shell::Shell> shell) : shell_(std::move(shell)) {}
  CommandHandler& commands() override { return shell_->commands(); }

 private:
  std::unique_ptr<shell::Shell> shell_;
};

#else

// No application commands; the one argument the set-up step interprets is honoured here so the
// window behaves the same.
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

#endif

}  // namespace

Result<std::unique_ptr<Application>> make_application(AppHandle& app,
                                                      std::span<const std::string> args) {
#ifdef TERVALON_HAVE_SHELL
  auto shell = shell::Shell::start(app, args);
  if (!shell) return fail(std::move(shell.error()));
  return std::make_unique<ShellApplication>(std::move(*shell));
#else
  for (const auto& a : args) {
    if (a == "--autostart") {
      if (app.has_window("main")) app.minimize("main");
      break;
    }
  }
  return std::make_unique<BareApplication>();
#endif
}

}  // namespace tervalon::desktop
