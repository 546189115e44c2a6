#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "state/state.h"
#include "ui_host/app.h"

namespace tervalon::desktop::shell {

// Redacts what must never reach a log: values under keys that name a password, code, secret or
// token, typed texts, and input records (only their number is kept). Of long texts and long lists
// only the start is kept, so the copy stays small whatever the page sent.
Json redacted_for_log(const Json& args);

// Longest the arguments of one command take in its debug line.
inline constexpr std::size_t kLoggedArgsBytes = 240;
// The arguments as their debug line shows them: redacted, then cut as other log lines are.
std::string args_for_log(const Json& args);

// The application's command handler: serves the commands of the command table from the window
// "main" (others are refused with "Command {} not allowed by ACL"), reads each command's arguments
// strictly, runs main-thread commands through AppHandle::run_on_main and the others as tasks on
// AppHandle::executor(), and answers every call exactly once. `app` must outlive it.
class Dispatcher final : public CommandHandler {
 public:
  Dispatcher(AppHandle& app, std::shared_ptr<AppState> state)
      : app_(app), state_(std::move(state)) {}
  bool handle(Call& call) override;

 private:
  AppHandle& app_;
  std::shared_ptr<AppState> state_;
};

}  // namespace tervalon::desktop::shell
