#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tervalon/base/async.h"
#include "tervalon/transport/quic.h"

namespace tervalon::transport::testing {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

// Runs `task` on `io` until it finishes; fails the test (and stops) after `limit`.
template <class T>
T run_for(asio::io_context& io, Task<T> task, std::chrono::steady_clock::duration limit = 60s) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) error = e;
    else out.emplace(std::move(v));
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  if (!out) {
    ADD_FAILURE() << "timed out";
    throw std::runtime_error("test task did not finish in time");
  }
  return std::move(*out);
}

inline void run_for(asio::io_context& io, Task<void> task,
                    std::chrono::steady_clock::duration limit = 60s) {
  auto wrapped = [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  run_for(io, wrapped(std::move(task)), limit);
}

// The product's limits: a loop stalled for a second or two on a busy machine must not let a
// connection or handshake lapse in a test about something else. Tests of the limits set their own.
inline std::shared_ptr<const TransportConfig> test_transport() {
  return std::make_shared<TransportConfig>();
}

inline udp::socket bind_loopback(asio::io_context& io) {
  udp::socket s(io, udp::v4());
  s.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s;
}

// An endpoint on 127.0.0.1 that accepts peers and dials with the peer client configuration.
inline Endpoint make_endpoint(asio::io_context& io,
                              std::shared_ptr<const TransportConfig> t = test_transport(),
                              bool accept = true) {
  auto server = accept ? peer_server_config(t).value() : nullptr;
  return Endpoint::create(bind_loopback(io), server, peer_client_config(t).value()).value();
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

inline Task<Result<std::string>> read_all(RecvStream& r) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

}  // namespace tervalon::transport::testing

namespace tervalon::transport::testing {

struct Pair {
  std::unique_ptr<Connection> client;
  std::unique_ptr<Connection> server;
};

// Dials `server` from `client` and accepts there; both must succeed.
inline Task<Pair> connect_pair(const Endpoint& server, const Endpoint& client) {
  using namespace asio::experimental::awaitable_operators;
  auto [s, c] = co_await (server.accept() && client.connect(server.local_endpoint(), "tervalon"));
  if (!c) throw std::runtime_error("connect: " + c.error().to_string());
  if (!s) throw std::runtime_error("accept: " + s.error().to_string());
  co_return Pair{std::move(*c), std::move(*s)};
}

// An endpoint whose loop runs on a thread of its own, so its work races the test's coroutines.
struct ThreadedEndpoint {
  asio::io_context io;
  Endpoint endpoint = make_endpoint(io);
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};

  ~ThreadedEndpoint() {
    asio::post(io, [this] { endpoint.close(); });
    work.reset();
    thread.join();
  }
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 12));
  return v;
}

}  // namespace tervalon::transport::testing

// ASSERT_* cannot be used inside coroutines.
#define CO_ASSERT(cond)                         \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                \
    }                                           \
  } while (0)
