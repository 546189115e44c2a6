#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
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
class Wake {
 public:
  explicit Wake(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

  // Any thread; never blocks.
  void ring() { channel_.try_send(boost::system::error_code{}); }
  // Completes at the next ring (or at once after an earlier unconsumed one). Cancellable.
  Task<void> wait() { co_await channel_.async_receive(asio::use_awaitable); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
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
