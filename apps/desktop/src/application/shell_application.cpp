/*
 * Fits a started Shell to the Application interface of the UI host. make_application starts it
 * with default hooks and passes on a start-up error; otherwise the returned adapter owns the Shell
 * and forwards commands and shutdown to it.
 */
#include "application/shell.h"

namespace tervalon::desktop {
namespace {

class ShellApplication final : public Application {
 public:
  explicit ShellApplication(std::unique_ptr<shell::Shell> shell) : shell_(std::move(shell)) {}
  CommandHandler& commands() override { return shell_->commands(); }
  void shutdown() override { shell_->shutdown(); }

 private:
  std::unique_ptr<shell::Shell> shell_;
};

}  // namespace

Result<std::unique_ptr<Application>> make_application(AppHandle& app,
                                                      std::span<const std::string> args) {
  auto shell = shell::Shell::start(app, args);
  if (!shell) return std::unexpected(std::move(shell.error()));
  return std::make_unique<ShellApplication>(std::move(*shell));
}

}  // namespace tervalon::desktop
