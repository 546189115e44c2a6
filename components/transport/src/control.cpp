/*
 * Carries protocol messages over a bidirectional stream. MsgSender encodes each payload and writes
 * it as one frame, and MsgReceiver reads messages back under its own frame limit. One end calls
 * open_control and the other accept_control, and each gets a sender and receiver pair.
 */
#include "tervalon/transport/control.h"

#include "tervalon/transport/framing.h"

namespace tervalon::transport {

Task<Status> MsgSender::send_payload(protocol::Payload payload) {
  protocol::Message message{std::move(payload)};
  auto body = message.encode_to_vec();
  co_return co_await write_frame(*stream_, body);
}

Status MsgSender::finish() { return stream_->finish(); }

Task<void> MsgSender::finish_and_flush(async::Clock::duration limit) {
  (void)stream_->finish();
  auto now = async::Clock::now();
  // Adding a limit this large to the current time would overflow the clock, so the wait then has
  // no timeout.
  if (limit > async::Clock::duration::zero() && limit > async::Clock::time_point::max() - now) {
    co_await stream_->stopped();
    co_return;
  }
  co_await async::with_timeout(stream_->stopped(), limit);
}

Task<Result<std::optional<protocol::Message>>> MsgReceiver::recv() {
  co_return co_await recv_msg<protocol::Message>(*stream_, max_frame_);
}

Task<Result<protocol::Payload>> MsgReceiver::expect() {
  auto m = co_await recv();
  if (!m) co_return std::unexpected(std::move(m.error()));
  // The end of the stream and a message without a payload are both reported as a closed
  // connection.
  if (!*m || !(*m)->payload) co_return fail("connection closed");
  co_return std::move(*(*m)->payload);
}

Task<Result<ControlStream>> open_control(Connection& connection) {
  auto bi = co_await connection.open_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()));
  co_return ControlStream{MsgSender(std::move(bi->send)), MsgReceiver(std::move(bi->recv))};
}

Task<Result<ControlStream>> accept_control(Connection& connection) {
  auto bi = co_await connection.accept_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()));
  co_return ControlStream{MsgSender(std::move(bi->send)), MsgReceiver(std::move(bi->recv))};
}

}  // namespace tervalon::transport
