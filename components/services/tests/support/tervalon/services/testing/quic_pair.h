#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tervalon/base/async.h"
#include "tervalon/base/async.h"
#include "tervalon/transport/control.h"
#include "tervalon/transport/quic.h"

// Shared fixtures of the session tests: a multi-threaded runtime like the application's, and two
// QUIC connections joined over 127.0.0.1.
namespace tervalon::session::testing {

using namespace std::chrono_literals;

// An io context run by `io_threads` threads and a blocking pool, as the application has them.
class TestRuntime {
 public:
  explicit TestRuntime(int io_threads = 2, int blocking_threads = 4);
  // Stops the io threads and the pool (whatever still runs is abandoned).
  ~TestRuntime();
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  Runtime runtime() { return Runtime{io_.get_executor(), &blocking_}; }
  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }

  // Runs `task` on the io context and waits for it; fails the test (and throws) after `limit`.
  template <class T>
  T run(Task<T> task, std::chrono::steady_clock::duration limit = 60s) {
    // co_spawn needs a default-constructible result.
    auto wrapped = [](Task<T> t) -> Task<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(t));
    };
    auto future = asio::co_spawn(io_, wrapped(std::move(task)), asio::use_future);
    wait(future, limit);
    return std::move(*future.get());
  }
  void run(Task<void> task, std::chrono::steady_clock::duration limit = 30s) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    wait(future, limit);
    future.get();
  }

 private:
  template <class F>
  static void wait(F& future, std::chrono::steady_clock::duration limit) {
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "test task did not finish in time";
      throw std::runtime_error("test task did not finish in time");
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// Two endpoints on 127.0.0.1 with one connection between them: the controller dialled, the host
// accepted. The connections are shared so services can hold them; drop them before the runtime.
struct QuicPair {
  static QuicPair connect(TestRuntime& rt, std::shared_ptr<const transport::TransportConfig> config =
                                               transport::transport_config());
  ~QuicPair();
  QuicPair(QuicPair&&) = default;
  QuicPair& operator=(QuicPair&&) = default;

  std::shared_ptr<transport::Connection> controller;
  std::shared_ptr<transport::Connection> host;
  std::optional<transport::Endpoint> controller_endpoint;
  std::optional<transport::Endpoint> host_endpoint;

 private:
  QuicPair() = default;
};

// The control stream of a pair, both halves on each side: the controller opens it and sends
// `first` so that the host can take it.
struct ControlPair {
  static ControlPair open(TestRuntime& rt, QuicPair& pair, protocol::Payload first);
  std::unique_ptr<transport::ControlStream> controller;
  std::unique_ptr<transport::ControlStream> host;
};

}  // namespace tervalon::session::testing
