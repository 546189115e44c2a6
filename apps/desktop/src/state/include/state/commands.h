#pragma once

// The application's command vocabulary: what a command is (its arguments in the order they are
// read, where it runs, what serves it) and what it sees. The table of every command sits on top
// (application/command_table.h).

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "state/args.h"
#include "state/state.h"
#include "tervalon/base/async.h"
#include "ui_host/app.h"

namespace tervalon::desktop::shell {

// Work a command leaves for after its answer is on its way to the page: what it starts then
// cannot reach the page ahead of the answer (a new tab's first events).
class AfterReply {
 public:
  // Runs `fn` once the answer is sent, or at once when it already was.
  void add(std::function<void()> fn);
  // Called once, right after the answer.
  void run();

 private:
  std::mutex mu_;
  bool ran_ = false;
  std::vector<std::function<void()>> pending_;
};

// What a command sees besides its arguments.
struct Context {
  AppHandle& app;
  std::shared_ptr<AppState> state;
  // Set by the dispatcher; without it, work left for after the answer runs at once.
  std::shared_ptr<AfterReply> after_reply = nullptr;

  void after_answer(std::function<void()> fn) const {
    if (after_reply) after_reply->add(std::move(fn));
    else fn();
  }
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

}  // namespace tervalon::desktop::shell
