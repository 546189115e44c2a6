#pragma once

#include <memory>
#include <optional>

#include "tervalon/base/async.h"
#include "tervalon/base/queue.h"
#include "tervalon/protocol/peer.h"

// The session's outgoing message queue: every service puts the payloads it has for the peer here
// and the session engine writes them onto the control stream in order. Unbounded, so a service
// never waits for the network to report something; any thread may push, one task pops.
namespace tervalon::session {

class PayloadQueue {
 public:
  explicit PayloadQueue(asio::any_io_executor) {}

  static std::shared_ptr<PayloadQueue> create(asio::any_io_executor executor) {
    return std::make_shared<PayloadQueue>(std::move(executor));
  }

  // Above this many waiting payloads, a pointer move replaces a pointer move queued just before
  // it, so a stalled connection cannot make the queue grow without bound from moves alone.
  static constexpr std::size_t kMoveHighWater = 256;

  // Queues a payload; false (and the payload dropped) once the queue is closed.
  bool send(protocol::Payload payload) {
    return items_.push_or_replace_last(
        std::move(payload), [](const protocol::Payload& last, const protocol::Payload& next,
                               std::size_t queued) {
          return queued >= kMoveHighWater && is_move(next) && is_move(last);
        });
  }

  // Later sends are dropped; the payloads already queued can still be taken.
  void close() { items_.close(); }
  bool is_closed() const { return items_.closed(); }

  // A queued payload without waiting.
  std::optional<protocol::Payload> try_recv() { return items_.try_pop(); }

  // The next payload; nothing once the queue is closed and empty. One consumer at a time;
  // cancellable (the wait throws operation_aborted; nothing queued is lost).
  Task<std::optional<protocol::Payload>> recv() { return items_.pop(); }

 private:
  static bool is_move(const protocol::Payload& p) {
    auto* m = std::get_if<protocol::MouseEvent>(&p);
    return m && m->known_kind() == protocol::MouseEventKind::Move;
  }

  Queue<protocol::Payload> items_;
};

}  // namespace tervalon::session
