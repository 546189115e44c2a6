#pragma once

// The application's command vocabulary: one table of every command the page may call, with its
// arguments in the order they are read, where it runs and what serves it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/args.h"
#include "shell/state.h"
#include "tervalon/base/async.h"
#include "ui_host/app.h"

namespace tervalon::desktop::shell {

// What a command sees besides its arguments.
struct Context {
  AppHandle& app;
  std::shared_ptr<AppState> state;
};

// A command's answer: its JSON value, or the message the page's call is rejected with.
using Reply = std::expected<Json, std::string>;

// Runs at once on the main thread; must not wait.
using MainHandler = Reply (*)(Context& ctx, const Args& args);
// Runs as a task of the runtime; may wait on the network, timers or sessions.
using TaskHandler = Task<Reply> (*)(Context ctx, Args args);

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  std::variant<MainHandler, TaskHandler> run;

  bool on_main_thread() const { return std::holds_alternative<MainHandler>(run); }
};

// The answer of commands whose feature is not in this build yet.
inline constexpr std::string_view kNotAvailable = "This is not available yet";

const std::vector<CommandSpec>& command_table();
// Exact, case-sensitive match; null for a name that is none of the commands.
const CommandSpec* find_command(std::string_view name);

}  // namespace tervalon::desktop::shell
