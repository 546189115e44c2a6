#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/protocol/peer.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/stream.h"

// The two halves of a session's control stream, which carries framed peer `Message`s.
namespace tervalon::transport {

class MsgSender {
 public:
  explicit MsgSender(std::unique_ptr<SendStream> stream) : stream_(std::move(stream)) {}

  // Wraps the payload in a Message and writes it as one frame.
  Task<Status> send_payload(protocol::Payload payload);
  // Ends the sending direction; callers may ignore the outcome.
  Status finish();
  // Ends the sending direction and waits until the peer has everything or stopped the stream,
  // at most `limit` (a limit too far in the future to be added to now means none).
  Task<void> finish_and_flush(async::Clock::duration limit);

  SendStream& stream() { return *stream_; }

 private:
  std::unique_ptr<SendStream> stream_;
};

class MsgReceiver {
 public:
  explicit MsgReceiver(std::unique_ptr<RecvStream> stream) : stream_(std::move(stream)) {}

  // The next Message (an empty frame gives one without payload); nothing at a clean end.
  Task<Result<std::optional<protocol::Message>>> recv();
  // The payload of the next Message; "connection closed" at a clean end or for a Message
  // without payload.
  Task<Result<protocol::Payload>> expect();

  // The largest frame recv and expect accept from now on (kMaxFrameSize at first): a peer that
  // has yet to sign in gets kMaxSignInFrame.
  void limit_frames(std::size_t max) { max_frame_ = max; }

  RecvStream& stream() { return *stream_; }

 private:
  std::unique_ptr<RecvStream> stream_;
  std::size_t max_frame_ = kMaxFrameSize;
};

struct ControlStream {
  MsgSender sender;
  MsgReceiver receiver;
};

// Opens the control stream (controller side). The peer learns of it with the first frame.
Task<Result<ControlStream>> open_control(Connection& connection);
// Takes the peer's next bidirectional stream as the control stream (host side).
Task<Result<ControlStream>> accept_control(Connection& connection);

}  // namespace tervalon::transport
