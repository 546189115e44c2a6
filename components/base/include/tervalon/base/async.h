#pragma once

#include <chrono>
#include <exception>
#include <optional>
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
