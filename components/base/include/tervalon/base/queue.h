#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "tervalon/base/async.h"
#include "tervalon/base/wake.h"

// The one first-in first-out queue between tasks and threads, bounded or not.
//
// Producers: `push` drops what does not fit, a thread's `push_blocking` and a task's `send` wait
// for room. Consumers: a task waiting on several sources at once takes items with `try_pop` when
// the shared `ready` Wake rings; a task on this queue alone awaits `pop`; a thread waits in
// `pop_wait`. Either side may close: the producers with `close` (what is queued can still be
// taken), the consumer with `close_consumer` (queued items are dropped, waiting producers give up).
// A cancelled wait never loses an item.
namespace tervalon {

template <class T>
class Queue {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit Queue(std::size_t capacity = kUnbounded) : capacity_(capacity) {}
  // `ready` rings at every push and at close; it may be shared with other sources.
  explicit Queue(std::shared_ptr<Wake> ready, std::size_t capacity = kUnbounded)
      : ready_(std::move(ready)), capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // ---- producers

  enum class Push { Queued, Full, Closed };

  // Without waiting; a full or closed queue drops the item.
  Push try_push(T item) {
    Waiters woken;
    {
      std::lock_guard lock(mu_);
      if (closed_ || consumer_closed_) return Push::Closed;
      if (items_.size() >= capacity_) return Push::Full;
      items_.push_back(std::move(item));
      woken.swap(pop_waiters_);
    }
    pushed(woken);
    return Push::Queued;
  }
  // False (the item dropped) when full or closed.
  bool push(T item) { return try_push(std::move(item)) == Push::Queued; }

  // Queued even when full, for the one marker that must not be lost; false once closed.
  bool push_anyway(T item) {
    auto never = [](const T&, const T&, std::size_t) { return false; };
    return push_unless(std::move(item), never, true);
  }

  // Queues `item`, or lets it take the last item's place when `replaces(last, item, queued)` says
  // so (a newer state making an older queued one useless). False once closed.
  template <class F>
  bool push_or_replace_last(T item, F replaces) {
    return push_unless(std::move(item), std::move(replaces), false);
  }

  // For threads: waits while full. False when closed.
  bool push_blocking(T item) {
    Waiters woken;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return items_.size() < capacity_ || consumer_closed_ || closed_; });
      if (closed_ || consumer_closed_) return false;
      items_.push_back(std::move(item));
      woken.swap(pop_waiters_);
    }
    pushed(woken);
    return true;
  }

  // For tasks: waits for room. False when closed. Cancellable.
  Task<bool> send(T item) {
    for (;;) {
      std::shared_ptr<Wake> waiting;
      Waiters woken;
      {
        std::lock_guard lock(mu_);
        if (closed_ || consumer_closed_) co_return false;
        if (items_.size() >= capacity_) {
          waiting = std::make_shared<Wake>();
          push_waiters_.push_back(waiting);
        } else {
          items_.push_back(std::move(item));
          woken.swap(pop_waiters_);
        }
      }
      if (!waiting) {
        pushed(woken);
        co_return true;
      }
      co_await wait_listed(std::move(waiting), push_waiters_);
    }
  }

  // Nothing more comes; what is queued can still be taken.
  void close() {
    Waiters woken;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      woken.swap(pop_waiters_);
      woken.splice(woken.end(), push_waiters_);
    }
    changed_.notify_all();
    ring(woken);
    if (ready_) ready_->ring();
  }

  // ---- the consumer

  std::optional<T> try_pop() {
    Waiters woken;
    std::optional<T> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      woken.swap(push_waiters_);
    }
    changed_.notify_all();
    ring(woken);
    return item;
  }

  // The next item; nothing once closed and empty. One consumer at a time; cancellable.
  Task<std::optional<T>> pop() {
    for (;;) {
      if (auto item = try_pop()) co_return item;
      auto waiting = std::make_shared<Wake>();
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) continue;
        if (closed_ || consumer_closed_) co_return std::nullopt;
        pop_waiters_.push_back(waiting);
      }
      co_await wait_listed(std::move(waiting), pop_waiters_);
    }
  }

  struct Closed {};
  struct TimedOut {};
  // For threads: the next item, waiting at most `limit` when one is given.
  std::variant<T, Closed, TimedOut> pop_wait(std::optional<std::chrono::nanoseconds> limit = {}) {
    std::variant<T, Closed, TimedOut> out{Closed{}};
    Waiters woken;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return !items_.empty() || closed_ || consumer_closed_; };
      if (!limit) {
        changed_.wait(lock, ready);
      } else if (!changed_.wait_for(lock, *limit, ready)) {
        return TimedOut{};
      }
      if (items_.empty()) return Closed{};
      out.template emplace<T>(std::move(items_.front()));
      items_.pop_front();
      woken.swap(push_waiters_);
    }
    changed_.notify_all();
    ring(woken);
    return out;
  }

  // The consumer stops listening: queued items are dropped and every push fails from now on.
  void close_consumer() {
    Waiters woken;
    {
      std::lock_guard lock(mu_);
      consumer_closed_ = true;
      items_.clear();
      woken.swap(push_waiters_);
    }
    changed_.notify_all();
    ring(woken);
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool consumer_closed() const {
    std::lock_guard lock(mu_);
    return consumer_closed_;
  }
  // Closed and nothing left to take.
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // ---- counted ends, for a queue handed to several tasks

  // A producing end: the queue closes when the last copy is gone.
  class Sender {
   public:
    Sender() = default;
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
    bool try_send(T item) const { return q_ && q_->push(std::move(item)); }
    bool receiver_gone() const { return !q_ || q_->consumer_closed(); }
    explicit operator bool() const { return q_ != nullptr; }

   private:
    friend class Queue;
    explicit Sender(std::shared_ptr<Queue> q) : q_(std::move(q)) {
      if (q_) q_->add_sender();
    }
    std::shared_ptr<Queue> q_;
  };

  // The consuming end; dropping it makes every send fail from then on.
  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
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
      if (auto q = std::exchange(q_, nullptr)) q->close_consumer();
    }

    // The next item; nothing once every sender is gone and the queue is empty. Cancellable.
    Task<std::optional<T>> recv() const {
      if (!q_) co_return std::nullopt;
      co_return co_await q_->pop();
    }
    std::optional<T> try_recv() const { return q_ ? q_->try_pop() : std::nullopt; }
    std::size_t size() const { return q_ ? q_->size() : 0; }

   private:
    std::shared_ptr<Queue> q_;
  };

  struct Ends {
    Sender sender;
    Receiver receiver;
  };
  static Ends create(std::size_t capacity) {
    auto q = std::make_shared<Queue>(capacity);
    return Ends{Sender(q), Receiver(q)};
  }

 private:
  // Each waiting task has a Wake of its own, so one that is cancelled takes no wake-up away from
  // another. Producers may ring them from threads after the io context has ended.
  using Waiters = std::list<std::shared_ptr<Wake>>;

  template <class F>
  bool push_unless(T item, F replaces, bool past_capacity) {
    Waiters woken;
    {
      std::lock_guard lock(mu_);
      if (closed_ || consumer_closed_) return false;
      if (!items_.empty() && replaces(items_.back(), item, items_.size())) {
        items_.back() = std::move(item);
        return true;
      }
      if (!past_capacity && items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      woken.swap(pop_waiters_);
    }
    pushed(woken);
    return true;
  }

  void pushed(Waiters& woken) {
    changed_.notify_all();
    ring(woken);
    if (ready_) ready_->ring();
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    bool last = false;
    {
      std::lock_guard lock(mu_);
      last = --senders_ == 0;
    }
    if (last) close();
  }

  // Waits on `w`, which the caller put on `list`; a cancelled wait leaves no entry behind.
  Task<void> wait_listed(std::shared_ptr<Wake> w, Waiters& list) {
    struct Unlist {
      Queue* q;
      Waiters* list;
      std::shared_ptr<Wake> w;
      ~Unlist() {
        std::lock_guard lock(q->mu_);
        list->remove(w);
      }
    } unlist{this, &list, w};
    co_await w->wait();
  }

  static void ring(Waiters& woken) {
    for (auto& w : woken) w->ring();
  }

  std::shared_ptr<Wake> ready_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
  bool consumer_closed_ = false;
  std::size_t senders_ = 0;
  Waiters push_waiters_;
  Waiters pop_waiters_;
};

}  // namespace tervalon
