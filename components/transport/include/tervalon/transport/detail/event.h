#pragma once

#include <cstdint>
#include <list>

#include "tervalon/base/async.h"

namespace tervalon::transport::detail {

// A wake-up signal for coroutines that share one executor (one thread or one strand): waiters
// re-check their condition after every wake-up. The generation counter closes the gap between
// checking a condition and starting to wait.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  std::uint64_t generation() const { return generation_; }

  // Wakes every current waiter.
  void notify() {
    ++generation_;
    for (auto* t : waiters_) t->cancel();
  }

  // Waits until notify() is called after `seen` was read (at once if it already was). Gives
  // false when the caller's cancellation ended the wait.
  Task<bool> wait(std::uint64_t seen) {
    if (generation_ != seen) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    // The frame may be destroyed while it waits (its io context going away first): the entry
    // must leave the list with the timer, or a later notify() cancels a freed timer.
    Listed listed(waiters_, &timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }

 private:
  using Waiters = std::list<asio::steady_timer*>;

  struct Listed {
    Listed(Waiters& list, asio::steady_timer* timer)
        : list(list), it(list.insert(list.end(), timer)) {}
    ~Listed() { list.erase(it); }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    Waiters& list;
    Waiters::iterator it;
  };

  std::uint64_t generation_ = 0;
  Waiters waiters_;
};

}  // namespace tervalon::transport::detail
