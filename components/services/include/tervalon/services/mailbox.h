#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tervalon/base/async.h"

// Queues for a task that waits on several sources at once. Items are taken only with try_pop, by
// the one consumer, when it is ready to handle them; waiting happens on a shared Wake that every
// producer rings. A cancelled wait therefore never loses an item: at worst a ring is forgotten,
// and the consumer polls every queue before it waits again.
namespace tervalon::session {

// Level-style wake-up: any number of rings before the next wait count as one.
//
// A Wake is shared with threads and objects that may outlive the io context its waiters run on
// (a capture thread ending late, a handle dropped after the runtime), so it holds no io object of
// its own: ring() and the destructor touch only a mutex-guarded list. The one io object is each
// waiter's timer, which lives and dies in the waiting frame, as asio expects.
class Wake {
 public:
  // The executor is the waiters' business; each wait runs on its caller's.
  explicit Wake(asio::any_io_executor) : core_(std::make_shared<Core>()) {}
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

// An unbounded first-in first-out queue. Any thread may push; one consumer pops.
template <class T>
class Mailbox {
 public:
  explicit Mailbox(std::shared_ptr<Wake> wake) : wake_(std::move(wake)) {}

  // False (the item dropped) once the queue is closed.
  bool push(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    wake_->ring();
    return true;
  }
  // Later pushes fail; what is queued can still be taken.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wake_->ring();
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // Closed and nothing left to take.
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::shared_ptr<Wake> wake_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A queue with room for `capacity` items between a producer that may wait for room (a device
// thread blocks, a task awaits) and the one consumer. Either side may close it: the producer when
// it has nothing more, the consumer when it no longer listens (a waiting producer then gives up).
template <class T>
class BoundedBox {
 public:
  BoundedBox(std::shared_ptr<Wake> wake, std::size_t capacity)
      : wake_(std::move(wake)), capacity_(capacity) {}

  // Blocking form for threads: waits while full. False when the consumer has closed the queue.
  bool push_blocking(T item) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return items_.size() < capacity_ || consumer_closed_; });
    if (consumer_closed_ || producer_closed_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    wake_->ring();
    return true;
  }

  // Non-blocking form: nothing pushed when full (std::nullopt gives the item back for a retry).
  // False in `ok` when the consumer has closed the queue.
  std::optional<T> try_push(T item, bool& ok) {
    std::unique_lock lock(mu_);
    ok = !(consumer_closed_ || producer_closed_);
    if (!ok) return std::nullopt;
    if (items_.size() >= capacity_) return std::optional<T>(std::move(item));
    items_.push_back(std::move(item));
    lock.unlock();
    wake_->ring();
    return std::nullopt;
  }

  // The producer is done; what is queued can still be taken.
  void close_producer() {
    {
      std::lock_guard lock(mu_);
      producer_closed_ = true;
    }
    room_.notify_all();
    wake_->ring();
    notify_room_waiters();
  }
  // The consumer stops listening; queued items are dropped and a waiting producer is released.
  void close_consumer() {
    {
      std::lock_guard lock(mu_);
      consumer_closed_ = true;
      items_.clear();
    }
    room_.notify_all();
    notify_room_waiters();
  }

  std::optional<T> try_pop() {
    std::optional<T> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    room_.notify_all();
    notify_room_waiters();
    return item;
  }
  bool drained() const {
    std::lock_guard lock(mu_);
    return producer_closed_ && items_.empty();
  }
  bool consumer_closed() const {
    std::lock_guard lock(mu_);
    return consumer_closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // For an asynchronous producer: rung whenever room may have appeared or the consumer left.
  void set_room_wake(std::shared_ptr<Wake> wake) {
    std::lock_guard lock(mu_);
    room_wake_ = std::move(wake);
  }

 private:
  void notify_room_waiters() {
    std::shared_ptr<Wake> w;
    {
      std::lock_guard lock(mu_);
      w = room_wake_;
    }
    if (w) w->ring();
  }

  std::shared_ptr<Wake> wake_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<T> items_;
  bool producer_closed_ = false;
  bool consumer_closed_ = false;
  std::shared_ptr<Wake> room_wake_;
};

}  // namespace tervalon::session
