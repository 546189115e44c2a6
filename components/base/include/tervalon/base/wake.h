#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "tervalon/base/async.h"

namespace tervalon {

// Level-style wake-up: any number of rings before the next wait count as one.
//
// A Wake is shared with threads and objects that may outlive the io context its waiters run on
// (a capture thread ending late, a handle dropped after the runtime), so it holds no io object of
// its own: ring() and the destructor touch only a mutex-guarded list. The one io object is each
// waiter's timer, which lives and dies in the waiting frame, as asio expects.
class Wake {
 public:
  Wake() : core_(std::make_shared<Core>()) {}
  // The executor is the waiters' business; each wait runs on its caller's.
  explicit Wake(asio::any_io_executor) : Wake() {}
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Any thread, also after the io context is gone; never blocks for long.
  void ring() {
    std::lock_guard lock(core_->mu);
    core_->rung = true;
    for (auto* t : core_->waiters) t->cancel();
  }

  // Completes at the next ring (or at once after an earlier unconsumed one). Cancellable: a
  // cancelled wait throws and leaves a ring that came meanwhile for the next one.
  Task<void> wait() {
    auto core = core_;  // the frame keeps the state, so the Wake itself may go first
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    // Leaves the list with the frame, also when the frame is destroyed mid-wait.
    Listed listed(*core, &timer);
    for (;;) {
      {
        std::lock_guard lock(core->mu);
        if (core->rung) {
          core->rung = false;
          co_return;
        }
      }
      // Started under the lock, so a ring cannot fall between the check and the wait.
      auto start = [&](auto handler) {
        std::lock_guard lock(core->mu);
        timer.async_wait(std::move(handler));
        if (core->rung) timer.cancel();
      };
      auto token = asio::as_tuple(asio::use_awaitable);
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          std::move(start), token);
      // A cancelled wait takes no ring along: the caller goes on without knowing of it.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
      {
        std::lock_guard lock(core->mu);
        if (core->rung) {
          core->rung = false;
          co_return;
        }
      }
      // Another waiter took the ring: wait again.
    }
  }

 private:
  struct Core {
    std::mutex mu;
    bool rung = false;
    std::list<asio::steady_timer*> waiters;
  };
  struct Listed {
    Listed(Core& core, asio::steady_timer* timer) : core(core) {
      std::lock_guard lock(core.mu);
      it = core.waiters.insert(core.waiters.end(), timer);
    }
    ~Listed() {
      std::lock_guard lock(core.mu);
      core.waiters.erase(it);
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    Core& core;
    std::list<asio::steady_timer*>::iterator it;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace tervalon
