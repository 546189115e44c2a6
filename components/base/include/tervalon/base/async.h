#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tervalon {

namespace asio = boost::asio;

// g++ 12 destroys a braced-initialised temporary (an aggregate such as `Msg{...}`, or a lambda
// with owning captures) twice when it appears inside a co_await expression. Name such values
// in a local first: `auto work = [s] {...}; co_await async::run_blocking(pool, std::move(work));`

template <class T = void>
using Task = asio::awaitable<T>;

// Where work runs: tasks on `executor` (the multi-threaded io context), blocking file-system and
// device calls on `blocking`. Both outlive every user.
struct Runtime {
  asio::any_io_executor executor;
  asio::thread_pool* blocking = nullptr;
};

// Stops one task started with spawn(handle, ...): the stop is flagged at once and the task's
// pending operation is cancelled on the task's own strand; the task checks the flag after each
// wait and ends without reporting anything. Copies share the task; dropping them does not stop it.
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
  bool same(const AbortHandle& other) const { return control_ == other.control_; }
  explicit operator bool() const { return control_ != nullptr; }

 private:
  friend void spawn(const AbortHandle&, Task<void>, std::string_view);
  std::shared_ptr<Control> control_;
};

// Starts a task of its own on a new strand of `executor`. Such tasks are never cancelled from
// outside: each waits on something its owner can end (a queue it closes, the connection it
// closes), which keeps asio's cancellation chains out of task lifetimes. An exception ends the
// task with a debug line naming it; the task reports its own failures.
void spawn(asio::any_io_executor executor, Task<void> task, std::string_view name);
// The same on the handle's strand, where abort() can stop it.
void spawn(const AbortHandle& handle, Task<void> task, std::string_view name);

namespace async {

using Clock = std::chrono::steady_clock;

// Runs `op` with a time limit. On expiry the operation is cancelled through its cancellation
// slot (so it must clean up after itself) and nothing is returned.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The same for an operation without a value: true when it finished in time.
inline Task<bool> with_timeout(Task<void> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

// Sleeps on the caller's executor; cancellable.
inline Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs blocking work (Argon2, file I/O, DNS, device calls) on the blocking pool and resumes the
// caller on its own executor. Exceptions travel back to the caller.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  using Held = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto initiation = [&pool, f = std::move(f)](auto handler) mutable {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [f = std::move(f), handler = std::move(handler),
                      work = std::move(work)]() mutable {
      std::exception_ptr e;
      std::optional<Held> v;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          v.emplace();
        } else {
          v.emplace(f());
        }
      } catch (...) {
        e = std::current_exception();
      }
      auto ex = work.get_executor();
      asio::dispatch(ex, [handler = std::move(handler), e, v = std::move(v)]() mutable {
        std::move(handler)(e, std::move(v));
      });
    });
  };
  auto held = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(std::exception_ptr, std::optional<Held>)>(
      std::move(initiation), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*held);
}

}  // namespace async
}  // namespace tervalon
