#pragma once

#include <exception>
#include <memory>

#include "tervalon/base/async.h"

namespace tervalon::session {

// One spawned task that its owner can stop. The task runs on a strand of its own; stop() cancels
// its pending wait there (terminal cancellation), and the task ends by the exception that
// follows. The cancellation state stays alive until the task has completed, however early the
// owner lets go. Copies share the task; dropping them does not stop it.
class TaskGuard {
 public:
  TaskGuard() = default;

  static TaskGuard spawn(asio::any_io_executor executor, Task<void> task) {
    auto state = std::make_shared<State>(std::move(executor));
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state](std::exception_ptr) {}));
    return TaskGuard(std::move(state));
  }

  void stop() const {
    if (!state_) return;
    asio::post(state_->strand,
               [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // touched on `strand` only
  };
  explicit TaskGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tervalon::session
