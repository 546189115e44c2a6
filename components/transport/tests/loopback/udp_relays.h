/*
 * Runs UDP forwarders on loopback sockets as detached coroutines, so a test can put one between
 * two endpoints. The proxy learns its client from the first datagram, then gives each datagram a
 * coroutine of its own that waits, checks the drop flag and sends; the relay forwards straight
 * from its receive loop. The objects and their coroutines share ownership of a State, so
 * destroying an object only closes the sockets, and the loops end when the io_context next runs
 * them.
 */
#pragma once

// Small UDP middlemen for tests: a proxy that can delay or black-hole traffic, and a relay that
// pairs two devices that bound with the same "TVRL" token.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tervalon/base/async.h"

namespace tervalon::transport::testing {

class UdpProxy {
 public:
  // Forwards between the first sender it hears and `target`, each way after `delay`.
  UdpProxy(asio::io_context& io, asio::ip::udp::endpoint target,
           std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : st_(std::make_shared<State>(io, target, delay)) {
    asio::co_spawn(io, front(st_), asio::detached);
    asio::co_spawn(io, back(st_), asio::detached);
  }
  ~UdpProxy() { st_->stop(); }
  asio::ip::udp::endpoint address() const { return st_->front.local_endpoint(); }
  void drop_everything() { st_->drop = true; }
  std::size_t forwarded() const { return st_->forwarded; }

 private:
  // `front` faces the client and `back` faces the target, so the socket a datagram arrives on
  // tells its direction. Port 0 lets the system pick free ports, which address() reads back.
  struct State {
    State(asio::io_context& io, asio::ip::udp::endpoint t, std::chrono::milliseconds d)
        : front(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          back(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          target(t), delay(d) {}
    void stop() {
      boost::system::error_code ec;
      front.close(ec);
      back.close(ec);
    }
    asio::ip::udp::socket front, back;
    asio::ip::udp::endpoint target;
    // Empty until the first datagram reaches `front` and not changed afterwards: a second sender's
    // datagrams still go to the target, but the answers go to the first.
    std::optional<asio::ip::udp::endpoint> client;
    std::chrono::milliseconds delay;
    std::atomic<bool> drop{false};
    std::atomic<std::size_t> forwarded{0};
  };

  // Owns a copy of the bytes, because the receive loop reuses its buffer while this one waits.
  // With a delay of 50 ms each datagram leaves about 50 ms after it came in, however many others
  // are waiting, so a round trip grows by about 100 ms.
  static Task<void> later(std::shared_ptr<State> st, bool to_target, std::vector<std::uint8_t> d) {
    if (st->delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, st->delay);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Checked again after the wait, so that datagrams already on their way when drop_everything()
    // is called are lost too.
    if (st->drop) co_return;
    boost::system::error_code ec;
    if (to_target) {
      st->back.send_to(asio::buffer(d), st->target, 0, ec);
    } else if (st->client) {
      st->front.send_to(asio::buffer(d), *st->client, 0, ec);
    }
    ++st->forwarded;
  }

  static Task<void> front(std::shared_ptr<State> st) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await st->front.async_receive_from(asio::buffer(buf), from,
                                                           asio::as_tuple(asio::use_awaitable));
      // Closing the sockets in stop() aborts the pending receive; is_open() also ends the loop if
      // the receive had completed in some other way before the close. Other errors are passed
      // over, since a UDP socket can report the failure of an earlier send on a later receive.
      if (ec == asio::error::operation_aborted || !st->front.is_open()) co_return;
      if (ec) continue;
      if (!st->client) st->client = from;
      if (st->drop) continue;
      asio::co_spawn(co_await asio::this_coro::executor,
                     later(st, true, {buf.begin(), buf.begin() + n}), asio::detached);
    }
  }

  static Task<void> back(std::shared_ptr<State> st) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await st->back.async_receive_from(asio::buffer(buf), from,
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !st->back.is_open()) co_return;
      if (ec) continue;
      if (st->drop) continue;
      asio::co_spawn(co_await asio::this_coro::executor,
                     later(st, false, {buf.begin(), buf.begin() + n}), asio::detached);
    }
  }

  std::shared_ptr<State> st_;
};

// Pairs the two senders of "TVRL"+token with the same token and forwards between them.
class TestRelay {
 public:
  explicit TestRelay(asio::io_context& io)
      : st_(std::make_shared<State>(io)) {
    asio::co_spawn(io, run(st_), asio::detached);
  }
  ~TestRelay() {
    boost::system::error_code ec;
    st_->sock.close(ec);
  }
  asio::ip::udp::endpoint address() const { return st_->sock.local_endpoint(); }
  std::size_t binds() const { return st_->binds; }

 private:
  struct State {
    explicit State(asio::io_context& io)
        : sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    asio::ip::udp::socket sock;
    std::map<std::string, asio::ip::udp::endpoint> waiting;  // token -> first binder
    // Holds every pair twice, once for each direction, so forwarding is a single lookup by sender.
    std::map<asio::ip::udp::endpoint, asio::ip::udp::endpoint> peer;
    std::size_t binds = 0;
  };

  static Task<void> run(std::shared_ptr<State> st) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await st->sock.async_receive_from(asio::buffer(buf), from,
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !st->sock.is_open()) co_return;
      if (ec) continue;
      // A bind is used up here and not forwarded. `TVRLabc` has n = 7 and gives the token `abc`;
      // exactly four bytes give an empty token, which is matched like any other.
      if (n >= 4 && std::equal(buf.begin(), buf.begin() + 4, "TVRL")) {
        ++st->binds;
        std::string token(buf.begin() + 4, buf.begin() + n);
        auto it = st->waiting.find(token);
        // Comparing the senders keeps a repeated bind from pairing a device with itself. If A
        // binds twice, its entry is written again; when B then binds with the same token, it finds
        // A and both directions are stored.
        if (it != st->waiting.end() && it->second != from) {
          st->peer[from] = it->second;
          st->peer[it->second] = from;
        } else {
          st->waiting[token] = from;
        }
        continue;
      }
      auto p = st->peer.find(from);
      if (p == st->peer.end()) continue;
      boost::system::error_code e2;
      // Sent from the socket the devices bound to, so each sees the relay as the source and not
      // its partner.
      st->sock.send_to(asio::buffer(buf.data(), n), p->second, 0, e2);
    }
  }

  std::shared_ptr<State> st_;
};

}  // namespace tervalon::transport::testing
