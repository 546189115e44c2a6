/*
 * Starts the shell by running setup and handing the resulting state to a new Shell; a failed setup
 * returns its error.
 */
#include "shell/shell.h"

namespace tervalon::desktop::shell {

Result<std::unique_ptr<Shell>> Shell::start(AppHandle& app, std::span<const std::string> argv,
                                            SetupHooks hooks) {
  auto state = setup(app, argv, std::move(hooks));
  if (!state) return fail(std::move(state.error()));
  return std::unique_ptr<Shell>(new Shell(app, std::move(*state)));
}

}  // namespace tervalon::desktop::shell
