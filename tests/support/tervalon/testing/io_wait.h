#pragma once
// Runs an io_context until what a test waits for holds, with a limit far above the normal time:
// a busy machine makes the wait longer, never the test fail.
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace tervalon::testing {

template <class Pred>
bool run_until(boost::asio::io_context& io, Pred done,
               std::chrono::steady_clock::duration limit = std::chrono::minutes(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The same for what runs on threads of its own, with nothing to wait on (a weak pointer that
// expires when they let go).
template <class Pred>
bool wait_until(Pred done, std::chrono::steady_clock::duration limit = std::chrono::minutes(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tervalon::testing
