/*
 * Carries video packets and files over one-way streams whose first byte tells their type. The
 * openers write that byte before they hand a stream out; VideoSender then adds framed packets,
 * which read_video_packet parses. On the other side StreamAcceptor runs accept_loop, which gives
 * each incoming stream its own classify coroutine, so a slow stream does not hold up the rest.
 * Results meet in a queue that accept_stream drains. The coroutines share State through a
 * shared_ptr and may outlive the acceptor.
 */
#include "tervalon/base/bytes.h"
#include "tervalon/transport/stream_types.h"

#include <array>
#include <cstring>
#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tervalon/transport/detail/event.h"
#include "tervalon/transport/framing.h"

namespace tervalon::transport {

namespace {

// Big-endian layout: flags at 0, timestamp at 1 to 8, width at 9 and 10, height at 11 and 12.
// from_bytes reads the same offsets, so both must change together.
void put_header(std::uint8_t* out, const VideoPacket& p) {
  out[0] = p.keyframe ? 1 : 0;
  bytes::store_be(out + 1, p.timestamp_us);
  bytes::store_be(out + 9, p.width);
  bytes::store_be(out + 11, p.height);
}

Task<Result<std::unique_ptr<SendStream>>> open_typed(Connection& connection, int priority,
                                                     std::uint8_t type) {
  auto stream = co_await connection.open_uni();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  (*stream)->set_priority(priority);
  // Written before the stream is returned, so no caller can get data in ahead of it.
  std::array<std::uint8_t, 1> byte{type};
  auto w = co_await (*stream)->write_all(byte);
  if (!w) co_return std::unexpected(std::move(w.error()));
  co_return std::move(*stream);
}

}  // namespace

std::vector<std::uint8_t> VideoPacket::to_bytes() const {
  std::vector<std::uint8_t> out(kHeaderSize + data.size());
  put_header(out.data(), *this);
  if (!data.empty()) std::memcpy(out.data() + kHeaderSize, data.data(), data.size());
  return out;
}

Result<VideoPacket> VideoPacket::from_bytes(std::vector<std::uint8_t> body) {
  // A body of just the header passes and gives a packet with empty data.
  if (body.size() < kHeaderSize) return fail("short video packet");
  VideoPacket p;
  // Only bit 0 is looked at; the other flag bits are ignored.
  p.keyframe = (body[0] & 1) != 0;
  p.timestamp_us = bytes::load_be<std::uint64_t>(body.data() + 1);
  p.width = bytes::load_be<std::uint16_t>(body.data() + 9);
  p.height = bytes::load_be<std::uint16_t>(body.data() + 11);
  // Shifts the picture data down within the same buffer, which the packet then takes over.
  body.erase(body.begin(), body.begin() + kHeaderSize);
  p.data = std::move(body);
  return p;
}

Task<Result<std::optional<VideoPacket>>> read_video_packet(RecvStream& stream) {
  auto body = co_await read_frame(stream);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // An empty result stays distinct from an error: it tells the caller that no further packet came.
  if (!*body) co_return std::optional<VideoPacket>{};
  auto p = VideoPacket::from_bytes(std::move(**body));
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return std::optional<VideoPacket>(std::move(*p));
}

Task<Result<VideoSender>> VideoSender::open(Connection& connection) {
  auto s = co_await open_typed(connection, kPriorityVideo, kVideoStreamType);
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return VideoSender(std::move(*s));
}

Task<Status> VideoSender::send(const VideoPacket& packet) {
  // The frame's length and the packet header go out together and the picture data follows
  // from where it lies, so no frame is copied.
  std::size_t body = VideoPacket::kHeaderSize + packet.data.size();
  // Checked before anything is written, so a refused packet leaves the stream in step. The length
  // counts header and picture, but not its own 4 bytes.
  if (body > kMaxFrameSize) co_return fail("frame too large: {} bytes", body);
  std::array<std::uint8_t, 4 + VideoPacket::kHeaderSize> head{};
  bytes::store_be(head.data(), static_cast<std::uint32_t>(body));
  put_header(head.data() + 4, packet);
  // The picture is sent from the caller's memory, so `packet` must stay alive until send
  // completes.
  co_return co_await write_whole(*stream_, head, packet.data);
}

Task<Result<std::unique_ptr<SendStream>>> open_file_stream(Connection& connection) {
  return open_typed(connection, kPriorityFile, kFileStreamType);
}

// Has no lock, so the coroutines and the acceptor must not run at the same time on different
// threads. `connection` is borrowed and must be valid until `stopping` is set.
struct StreamAcceptor::State {
  Connection* connection;
  async::Clock::duration limit;
  detail::Event event;
  std::deque<Result<UniStream>> ready;
  bool started = false;
  bool ended = false;     // the connection gives no more streams
  bool stopping = false;  // the acceptor is gone
};

namespace {

using State = StreamAcceptor::State;

// Whole seconds are shortened: 5000 ms gives "5 s", 1500 ms gives "1500 ms".
std::string limit_text(async::Clock::duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

Task<void> until_stopping(std::shared_ptr<State> st) {
  for (;;) {
    // Taken before the flag is read, so a stop that falls between the check and the wait still
    // wakes it.
    auto seen = st->event.generation();
    if (st->stopping) co_return;
    if (!co_await st->event.wait(seen)) co_return;
  }
}

Task<void> classify(std::shared_ptr<State> st, std::unique_ptr<RecvStream> stream) {
  using namespace asio::experimental::awaitable_operators;
  std::array<std::uint8_t, 1> type{};
  // Index 0 means that the read finished first; otherwise the stop or the time limit won, and
  // `out` keeps the timeout text set below.
  auto r = co_await (read_exact(*stream, type) || (until_stopping(st) || async::sleep_for(st->limit)));
  if (st->stopping || st->ended) co_return;
  Result<UniStream> out = fail("no stream type within {}", limit_text(st->limit));
  if (r.index() == 0) {
    auto& got = std::get<0>(r);
    if (!got) {
      out = std::unexpected(std::move(got.error()));
    } else if (*got == 0) {
      out = fail("stream ended before its type byte");
    } else if (type[0] == kVideoStreamType) {
      out = UniStream{UniStream::Kind::Video, std::move(stream)};
    } else if (type[0] == kFileStreamType) {
      out = UniStream{UniStream::Kind::File, std::move(stream)};
    } else {
      out = fail("unknown stream type {}", type[0]);
    }
  }
  // An accepted stream was moved into `out` and is null here, so only refused ones are stopped.
  if (stream) stream->stop(0);
  st->ready.push_back(std::move(out));
  st->event.notify();
}

Task<void> accept_loop(std::shared_ptr<State> st) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Once stopping, the connection may be gone: it is not touched again.
    auto next = co_await (st->connection->accept_uni() || until_stopping(st));
    if (st->stopping) co_return;
    auto& got = std::get<0>(next);
    if (!got) {
      // Streams still queued are dropped, and accept_stream reports the end from now on.
      st->ended = true;
      st->ready.clear();
      st->event.notify();
      co_return;
    }
    // Streams become ready in the order their type bytes arrive, which may differ from the order
    // they were opened in.
    asio::co_spawn(ex, classify(st, std::move(*got)), [](std::exception_ptr) {});
  }
}

}  // namespace

StreamAcceptor::StreamAcceptor(Connection& connection, async::Clock::duration type_byte_limit)
    : state_(std::make_shared<State>()) {
  state_->connection = &connection;
  state_->limit = type_byte_limit;
}

StreamAcceptor::~StreamAcceptor() {
  // Set before the notify, so that the coroutines it wakes see the flag and leave.
  state_->stopping = true;
  state_->ready.clear();
  state_->event.notify();
}

// The first call starts the accept loop on the caller's executor. An error here concerns one
// stream, and the caller may go on accepting; an empty optional means that the connection gives no
// more.
Task<Result<std::optional<UniStream>>> StreamAcceptor::accept_stream() {
  auto st = state_;
  if (!st->started) {
    st->started = true;
    asio::co_spawn(co_await asio::this_coro::executor, accept_loop(st), [](std::exception_ptr) {});
  }
  for (;;) {
    auto seen = st->event.generation();
    if (st->ended) co_return std::optional<UniStream>{};
    if (!st->ready.empty()) {
      auto r = std::move(st->ready.front());
      st->ready.pop_front();
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return std::optional<UniStream>(std::move(*r));
    }
    if (!co_await st->event.wait(seen)) co_return fail("operation cancelled");
  }
}

}  // namespace tervalon::transport
