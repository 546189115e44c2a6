#pragma once

#include "tervalon/base/async.h"

namespace tervalon::session {

// Where a session's work runs: its tasks on `executor` (the multi-threaded io context), blocking
// file-system and device calls on `blocking`. Both outlive every session that uses them.
struct Runtime {
  asio::any_io_executor executor;
  asio::thread_pool* blocking = nullptr;
};

// Stops one spawned task: the stop is flagged at once and the task's pending operation is
// cancelled on the task's own strand; the task checks the flag after each wait and ends without
// reporting anything. Copies share the task; dropping them does not stop it.
class AbortHandle {
 public:
  struct Control {
    explicit Control(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
    std::atomic<bool> aborted{false};
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // touched on `strand` only
  };

  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}

  static AbortHandle make(asio::any_io_executor ex) {
    return AbortHandle(std::make_shared<Control>(std::move(ex)));
  }

  void abort() const {
    if (!control_ || control_->aborted.exchange(true)) return;
    asio::post(control_->strand,
               [c = control_] { c->signal.emit(asio::cancellation_type::terminal); });
  }
  bool aborted() const { return control_ && control_->aborted.load(); }
  // Starts `task` on the handle's strand, cancellable through abort(). Exceptions end the task
  // quietly; the task reports its own failures.
  void spawn(Task<void> task) const {
    // The completion keeps the control alive and empties the slot on the strand, so an abort()
    // that comes after the task ended emits into nothing instead of a finished coroutine.
    auto done = [c = control_](std::exception_ptr) { c->signal.slot().clear(); };
    asio::co_spawn(control_->strand, std::move(task),
                   asio::bind_cancellation_slot(control_->signal.slot(), std::move(done)));
  }
  bool same(const AbortHandle& other) const { return control_ == other.control_; }
  explicit operator bool() const { return control_ != nullptr; }

 private:
  std::shared_ptr<Control> control_;
};

}  // namespace tervalon::session
