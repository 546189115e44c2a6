#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tervalon/base/async.h"

namespace tervalon::transport::detail {

// Wakes coroutines that wait for a change of some state guarded elsewhere. The pattern is:
//   auto seen = waiter.generation();  check the state;  if not ready: co_await waiter.wait(seen)
// A wake between the check and the wait is not lost (the generation moved on). The wait honours
// the caller's cancellation slot and gives false when cancelled. Safe from any thread.
class Waiter {
 public:
  Waiter() : s_(std::make_shared<State>()) {}
  ~Waiter() {
    std::vector<std::unique_ptr<Pending>> left;
    {
      std::lock_guard lock(s_->mutex);
      left.swap(s_->pending);
      s_->waiting.store(0);
    }
    for (auto& p : left) p->complete(false);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  std::uint64_t generation() const { return s_->generation.load(); }

  // Cheap without waiters: acknowledgements and arriving data wake often. The generation is
  // bumped before `waiting` is read and start() publishes `waiting` before it reads the
  // generation, both sequentially consistent, so one of the two always sees the other.
  void wake() {
    s_->generation.fetch_add(1);
    if (s_->waiting.load() == 0) return;
    std::vector<std::unique_ptr<Pending>> ready;
    {
      std::lock_guard lock(s_->mutex);
      ready.swap(s_->pending);
      s_->waiting.store(0);
    }
    for (auto& p : ready) p->complete(true);
  }

  Task<bool> wait(std::uint64_t seen) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [this, seen](auto handler) { start(std::move(handler), seen); }, asio::use_awaitable);
  }

 private:
  struct Pending {
    virtual ~Pending() = default;
    virtual void complete(bool ok) = 0;
  };
  template <class H>
  struct PendingImpl final : Pending {
    // The waiting coroutine counts as work of its executor, so run() does not return under it.
    explicit PendingImpl(H h)
        : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
    void complete(bool ok) override {
      auto ex = asio::get_associated_executor(handler);
      // The slot is cleared on the waiting coroutine's own executor, where its canceller runs.
      asio::post(ex, [h = std::move(handler), ok]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ok);
      });
      work.reset();
    }
    H handler;
    asio::executor_work_guard<asio::associated_executor_t<H>> work;
  };
  struct State {
    std::mutex mutex;
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::size_t> waiting{0};  // pending.size(), readable without the mutex
    std::vector<std::unique_ptr<Pending>> pending;
  };

  template <class H>
  void start(H handler, std::uint64_t seen) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<Pending> p = std::make_unique<PendingImpl<H>>(std::move(handler));
    Pending* raw = p.get();
    {
      std::lock_guard lock(s_->mutex);
      s_->waiting.store(s_->pending.size() + 1);
      if (s_->generation.load() == seen) {
        s_->pending.push_back(std::move(p));
        if (slot.is_connected()) {
          std::weak_ptr<State> weak = s_;
          slot.assign([weak, raw](asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            std::unique_ptr<Pending> mine;
            {
              std::lock_guard lock(s->mutex);
              for (auto it = s->pending.begin(); it != s->pending.end(); ++it) {
                if (it->get() == raw) {
                  mine = std::move(*it);
                  s->pending.erase(it);
                  s->waiting.store(s->pending.size());
                  break;
                }
              }
            }
            if (mine) mine->complete(false);
          });
        }
        return;
      }
      s_->waiting.store(s_->pending.size());
    }
    p->complete(true);
  }

  std::shared_ptr<State> s_;
};

}  // namespace tervalon::transport::detail
