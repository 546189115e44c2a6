#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tervalon/base/async.h"
#include "tervalon/protocol/peer.h"
#include "tervalon/services/mailbox.h"

// The session's outgoing message queue: every service puts the payloads it has for the peer here
// and the session engine writes them onto the control stream in order. Unbounded, so a service
// never waits for the network to report something; any thread may push, one task pops.
namespace tervalon::session {

class PayloadQueue {
 public:
  explicit PayloadQueue(asio::any_io_executor executor) : wake_(std::move(executor)) {}

  static std::shared_ptr<PayloadQueue> create(asio::any_io_executor executor) {
    return std::make_shared<PayloadQueue>(std::move(executor));
  }

  // Above this many waiting payloads, a pointer move replaces a pointer move queued just before
  // it, so a stalled connection cannot make the queue grow without bound from moves alone.
  static constexpr std::size_t kMoveHighWater = 256;

  // Queues a payload; false (and the payload dropped) once the queue is closed.
  bool send(protocol::Payload payload) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (items_.size() >= kMoveHighWater && is_move(payload) && is_move(items_.back())) {
        items_.back() = std::move(payload);
        return true;
      }
      items_.push_back(std::move(payload));
    }
    notify();
    return true;
  }

  // Later sends are dropped; the payloads already queued can still be taken.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notify();
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // A queued payload without waiting.
  std::optional<protocol::Payload> try_recv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    auto p = std::move(items_.front());
    items_.pop_front();
    return p;
  }

  // The next payload; nothing once the queue is closed and empty. One consumer at a time;
  // cancellable (the wait throws operation_aborted; nothing queued is lost).
  Task<std::optional<protocol::Payload>> recv() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          auto p = std::move(items_.front());
          items_.pop_front();
          co_return p;
        }
        if (closed_) co_return std::nullopt;
      }
      // A push between the check and the wait leaves its ring for the wait.
      co_await wake_.wait();
    }
  }

 private:
  void notify() { wake_.ring(); }
  static bool is_move(const protocol::Payload& p) {
    auto* m = std::get_if<protocol::MouseEvent>(&p);
    return m && m->known_kind() == protocol::MouseEventKind::Move;
  }

  mutable std::mutex mu_;
  std::deque<protocol::Payload> items_;
  bool closed_ = false;
  // Services push from their own threads, also after the io context has ended.
  Wake wake_;
};

}  // namespace tervalon::session
