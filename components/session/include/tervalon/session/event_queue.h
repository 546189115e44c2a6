#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tervalon/base/async.h"
#include "tervalon/services/mailbox.h"

// A bounded queue between tasks (and threads) with the ends counted: senders wait for room, the
// receiver sees the end once every sender is gone and the queue is drained, and senders learn
// that the receiver is gone. Items already queued when the last sender goes are still delivered.
namespace tervalon::session {

template <class T>
class BoundedQueue : public std::enable_shared_from_this<BoundedQueue<T>> {
 public:
  BoundedQueue(asio::any_io_executor executor, std::size_t capacity)
      : executor_(std::move(executor)), capacity_(capacity) {}

  // A sending end; the queue ends for the receiver when the last one is gone.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<BoundedQueue> q) : q_(std::move(q)) {
      if (q_) q_->add_sender();
    }
    Sender(const Sender& o) : Sender(o.q_) {}
    Sender(Sender&& o) noexcept : q_(std::move(o.q_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(q_, o.q_);
      return *this;
    }
    ~Sender() { reset(); }
    void reset() {
      if (auto q = std::exchange(q_, nullptr)) q->drop_sender();
    }

    // Waits for room; false (the item dropped) when the receiver is gone or this end is empty.
    Task<bool> send(T item) const {
      if (!q_) co_return false;
      co_return co_await q_->send(std::move(item));
    }
    // Without waiting; false when full, the receiver is gone or this end is empty.
    bool try_send(T item) const { return q_ && q_->try_send(std::move(item)); }
    bool receiver_gone() const { return !q_ || q_->receiver_gone(); }
    explicit operator bool() const { return q_ != nullptr; }

   private:
    std::shared_ptr<BoundedQueue> q_;
  };

  // The receiving end; dropping it makes every send fail from then on.
  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<BoundedQueue> q) : q_(std::move(q)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        q_ = std::move(o.q_);
      }
      return *this;
    }
    ~Receiver() { close(); }
    void close() {
      if (auto q = std::exchange(q_, nullptr)) q->close_receiver();
    }

    // The next item; nothing once every sender is gone and the queue is empty. Cancellable.
    Task<std::optional<T>> recv() const {
      if (!q_) co_return std::nullopt;
      co_return co_await q_->recv();
    }
    std::optional<T> try_recv() const { return q_ ? q_->try_recv() : std::nullopt; }
    std::size_t size() const { return q_ ? q_->size() : 0; }

   private:
    std::shared_ptr<BoundedQueue> q_;
  };

  struct Ends {
    Sender sender;
    Receiver receiver;
  };
  static Ends create(asio::any_io_executor executor, std::size_t capacity) {
    auto q = std::make_shared<BoundedQueue>(std::move(executor), capacity);
    return Ends{Sender(q), Receiver(q)};
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // A sender may go (and wake the receiver) from a thread after the io context has ended.
  using Waiters = std::list<std::shared_ptr<Wake>>;

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    Waiters woken;
    {
      std::lock_guard lock(mu_);
      if (--senders_ == 0) woken.swap(recv_waiters_);
    }
    wake(woken);
  }
  void close_receiver() {
    Waiters woken;
    {
      std::lock_guard lock(mu_);
      receiver_gone_ = true;
      items_.clear();
      woken.swap(send_waiters_);
    }
    wake(woken);
  }
  bool receiver_gone() const {
    std::lock_guard lock(mu_);
    return receiver_gone_;
  }

  bool try_send(T item) {
    Waiters woken;
    {
      std::lock_guard lock(mu_);
      if (receiver_gone_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      woken.swap(recv_waiters_);
    }
    wake(woken);
    return true;
  }

  std::optional<T> try_recv() {
    Waiters woken;
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      woken.swap(send_waiters_);
    }
    wake(woken);
    return out;
  }

  Task<bool> send(T item) {
    for (;;) {
      std::shared_ptr<Wake> wake_me;
      Waiters woken;
      {
        std::lock_guard lock(mu_);
        if (receiver_gone_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          woken.swap(recv_waiters_);
        } else {
          wake_me = std::make_shared<Wake>(executor_);
          send_waiters_.push_back(wake_me);
        }
      }
      if (!wake_me) {
        wake(woken);
        co_return true;
      }
      co_await wait(wake_me, send_waiters_);
    }
  }

  Task<std::optional<T>> recv() {
    for (;;) {
      if (auto item = try_recv()) co_return item;
      auto wake_me = std::make_shared<Wake>(executor_);
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) continue;
        if (senders_ == 0) co_return std::nullopt;
        recv_waiters_.push_back(wake_me);
      }
      co_await wait(wake_me, recv_waiters_);
    }
  }

  // Waits for a wake-up; a cancelled wait leaves no entry behind.
  Task<void> wait(std::shared_ptr<Wake> w, Waiters& list) {
    struct Unregister {
      BoundedQueue* q;
      Waiters* list;
      std::shared_ptr<Wake> w;
      ~Unregister() {
        std::lock_guard lock(q->mu_);
        list->remove(w);
      }
    } unregister{this, &list, w};
    co_await w->wait();
  }

  static void wake(Waiters& woken) {
    for (auto& w : woken) w->ring();
  }

  asio::any_io_executor executor_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  Waiters send_waiters_;
  Waiters recv_waiters_;
};

}  // namespace tervalon::session
