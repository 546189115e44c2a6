// What the application holds of a QUIC connection: the connection object and its send and
// receive streams, waiting on the endpoint for room, data and the end.

#include <algorithm>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "quic_ops.h"

namespace tervalon::transport::detail {
namespace {

// The raw bytes carry family, address and port together, so IPv4 and IPv6 need no separate cases
// here.
udp::endpoint to_endpoint(const sockaddr* sa, socklen_t len) {
  udp::endpoint ep;
  std::memcpy(ep.data(), sa, std::min<std::size_t>(len, sizeof(sockaddr_storage)));
  ep.resize(len);
  return ep;
}

// Shared by a connection and its streams; closing with code 0 when the last is dropped.
struct ConnUse {
  // Declared before `c`, so it is released after it: members go in reverse order, once the
  // destructor's body has dropped the lock.
  std::shared_ptr<EndpointAnchor> anchor;
  std::shared_ptr<Conn> c;
  // Streams and waiting reads hold this object too, so dropping the connection object alone leaves
  // the connection open while one of them lives. A cause already recorded means the connection has
  // ended, and nothing more is sent for it.
  ~ConnUse() {
    std::lock_guard lock(c->core->mu);
    if (!c->cause) {
      close_app(*c, 0, "");
    }
  }
};

// Gives the most specific reason first: the peer's stop code, then the bare stop, our own reset,
// and only then the end of the whole connection. The caller holds core->mu.
Error send_error_locked(Conn& c, Stream& s) {
  if (s.stop_code) return Error(fmt::format("stream stopped by peer (code {})", *s.stop_code));
  if (s.stopped_by_peer) return Error("stream stopped by peer");
  if (s.reset_local) return Error("stream was reset");
  if (c.cause) return cause_error(*c.cause);
  return Error("stream closed");
}

// A stream that closed after its FIN was requested is no failure: write_all then answers that the
// stream is already finished.
bool send_failed_locked(Conn& c, Stream& s) {
  return s.stopped_by_peer || s.reset_local || c.cause || c.phase != Phase::Open ||
         (s.closed && !s.fin_requested);
}

}  // namespace

// The coroutines here switch off throwing on cancellation and ask this instead, so a cancelled
// wait comes back as an ordinary result and their own clean-up decides what happens.
Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

namespace {

// Does nothing once there is nothing left to abandon. With 5000 bytes written, the FIN sent and
// 5000 acknowledged it returns; with only 3000 acknowledged the reset still goes out.
void reset_locked(Conn& c, Stream& s, std::uint64_t code) {
  if (s.reset_local || s.stopped_by_peer || s.closed || (s.fin_sent && s.acked >= s.written)) return;
  // Set before the next write round: write_packet reads a shut stream without this flag as the
  // peer's STOP_SENDING.
  s.reset_local = true;
  if (c.conn && c.phase == Phase::Open) {
    // The chunks are freed only after this call, because ngtcp2 keeps pointing into sent data
    // until it is acknowledged or the stream is reset.
    ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
    s.chunks.clear();
    schedule_flush(c);
  }
  // Outside the check above, so that a blocked write_all or stopped() notices the reset even on a
  // connection that is already closing.
  s.send_w.wake();
}

class QuicSend final : public SendStream {
 public:
  QuicSend(std::shared_ptr<ConnUse> use, std::shared_ptr<Stream> s)
      : use_(std::move(use)), s_(std::move(s)) {}
  // Dropping the stream ends it as finish() does: queued data still goes out, followed by the FIN.
  // The peer cannot tell this from a deliberate finish, so a sender that wants to abandon a
  // message must call reset() first.
  ~QuicSend() override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    if (!s_->fin_requested && !s_->reset_local && c.phase == Phase::Open) {
      s_->fin_requested = true;
      schedule_flush(c);
    }
  }

  Task<Status> write_all(std::span<const std::uint8_t> data) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& c = *use_->c;
    auto& s = *s_;
    std::size_t off = 0;
    for (;;) {
      // Read before the state is checked: a wake that falls between releasing the lock and waiting
      // then shows as a newer generation and is not slept through. The other waiting loops rely on
      // the same order.
      const auto seen = s.send_w.generation();
      {
        std::lock_guard lock(c.core->mu);
        if (send_failed_locked(c, s)) co_return std::unexpected(send_error_locked(c, s));
        if (s.fin_requested) co_return fail("stream already finished");
        bool appended = false;
        // Copies the smallest of the allowed room, the data left and the free space in the last
        // block. With 3000 bytes of room, 5000 left and 1000 free in the block, it copies 1000 and
        // goes round again for a new block.
        for (std::size_t room; off < data.size() && (room = send_room(c, s)) > 0;) {
          if (s.chunks.empty() || s.chunks.back().room() == 0) {
            s.chunks.push_back(c.core->blocks.take());
            // Stream position of the block's first byte. A new block starts only when the last one
            // is full, which lets write_packet find the block to send from by dividing by
            // kBlockSize.
            s.chunks.back().offset = s.written;
          }
          auto& b = s.chunks.back();
          const std::size_t n = std::min({room, data.size() - off, b.room()});
          std::memcpy(b.data.get() + b.size, data.data() + off, n);
          b.size += n;
          s.written += n;
          off += n;
          appended = true;
        }
        if (appended) schedule_flush(c);
        // Success means the data is queued, not that it was sent or acknowledged. Empty input
        // succeeds at once on a stream that is still writable.
        if (off == data.size()) co_return Status{};
        // Set under the lock, so the flush that makes progress sees it: write_packet calls
        // wake_writer only when this is set.
        s.writer_waiting = true;
      }
      if (co_await cancelled() || !co_await s.send_w.wait(seen)) {
        // A partly written message would corrupt the stream: abandon it.
        std::lock_guard lock(c.core->mu);
        // With nothing queued yet the stream is still at a message boundary and stays usable after
        // the cancelled write.
        if (off > 0) reset_locked(c, s, 0);
        co_return fail("write cancelled");
      }
    }
  }

  Status finish() override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    // Checked before the failure test, so a repeated finish succeeds even if the stream or the
    // connection has ended since.
    if (s_->fin_requested) return {};
    if (send_failed_locked(c, *s_)) return std::unexpected(send_error_locked(c, *s_));
    // Only marks the end. write_packet adds the FIN to the packet whose data reaches `written`, so
    // everything queued before goes first.
    s_->fin_requested = true;
    schedule_flush(c);
    return {};
  }

  // Returns once the stream has nothing more to do: stopped, reset, closed, its connection ended,
  // or all data and the FIN sent and the data acknowledged. A cancelled wait returns the same way,
  // so the caller learns only that the wait is over.
  Task<void> stopped() override {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& c = *use_->c;
    auto& s = *s_;
    for (;;) {
      const auto seen = s.send_w.generation();
      {
        std::lock_guard lock(c.core->mu);
        if (s.stopped_by_peer || s.reset_local || c.cause || s.closed ||
            (s.fin_sent && s.acked >= s.written)) {
          co_return;
        }
      }
      if (co_await cancelled() || !co_await s.send_w.wait(seen)) co_return;
    }
  }

  void reset(std::uint64_t code) override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    reset_locked(c, *s_, code);
  }

  // Takes effect the next time pick_stream runs; higher values go first. A priority of -2 or lower
  // makes the stream bulk data, which may be held back, while -1 does not.
  void set_priority(int priority) override {
    std::lock_guard lock(use_->c->core->mu);
    s_->priority = priority;
  }

 private:
  std::shared_ptr<ConnUse> use_;
  std::shared_ptr<Stream> s_;
};

// Ends the receiving side once; later calls, such as the one from the destructor after stop(),
// return at the first check. The caller holds core->mu.
void stop_locked(Conn& c, Stream& s, std::uint64_t code) {
  if (s.stopped_local) return;
  s.stopped_local = true;
  if (c.conn && c.phase == Phase::Open) {
    // Whatever sits unread still counts against the connection window: give it back.
    if (s.rq_bytes > 0) ngtcp2_conn_extend_max_offset(c.conn, s.rq_bytes);
    // STOP_SENDING makes sense only while the peer may still send: not after its FIN, its reset or
    // the stream's end.
    if (!s.closed && !s.fin_recv && !s.reset_code) ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
    schedule_flush(c);
  }
  s.rq.clear();
  s.rq_bytes = 0;
  s.rq_front_off = 0;
  // Withdraws the reader's buffer, so a read that is waiting gets nothing more placed in it. When
  // woken below it finds stopped_local and fails.
  s.reader_buf = {};
  s.reader_got = 0;
  s.recv_w.wake();
}

// Ends direct delivery into a reader's buffer and gives how many bytes it holds. With
// `put_back` those bytes return to the front of the queue instead (they are older than anything
// queued: data goes to the reader only while the queue is empty).
std::size_t take_direct(Conn& c, Stream& s, std::span<const std::uint8_t> out, bool put_back) {
  const std::size_t got = s.reader_got;
  s.reader_buf = {};
  s.reader_got = 0;
  if (!put_back || got == 0) return got;
  // Rounds up: kBlockSize + 1 bytes need two blocks, the second holding a single byte.
  std::size_t blocks = (got + kBlockSize - 1) / kBlockSize;
  // Goes from the last piece to the first, since each push_front lands ahead of the one before;
  // the bytes end up in stream order.
  for (std::size_t i = blocks; i-- > 0;) {
    Block b = c.core->blocks.take();
    b.size = std::min(kBlockSize, got - i * kBlockSize);
    std::memcpy(b.data.get(), out.data() + i * kBlockSize, b.size);
    s.rq.push_front(std::move(b));
  }
  // The new front block is wholly unread. rq_bytes stays as it is, because it already counted
  // these bytes while they sat in the reader's buffer.
  s.rq_front_off = 0;
  return 0;
}

class QuicRecv final : public RecvStream {
 public:
  QuicRecv(std::shared_ptr<ConnUse> use, std::shared_ptr<Stream> s)
      : use_(std::move(use)), s_(std::move(s)) {}
  // After the whole stream was received this only drops what is left unread; otherwise the peer is
  // told to stop with code 0.
  ~QuicRecv() override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    stop_locked(c, *s_, 0);
  }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    // The frame holds its own references: it touches the stream after every wake, and at
    // shutdown it may be destroyed after this object.
    const auto use = use_;
    const auto stream = s_;
    auto& c = *use->c;
    auto& s = *stream;
    // A result of zero means the end of the stream, so a read without room could not be told from
    // it.
    if (out.empty()) co_return fail("read_some needs room for at least one byte");
    // However this coroutine ends, the endpoint must not write into `out` afterwards, and what
    // it placed there but was not returned goes back to the queue.
    struct Unregister {
      Conn& c;
      Stream& s;
      std::span<std::uint8_t> out;
      // Runs after the lock of the round has been released, as that lock lives in an inner scope,
      // and before `use` and `stream` go. After a successful read take_direct has already emptied
      // reader_got, so nothing is put back.
      ~Unregister() {
        std::lock_guard lock(c.core->mu);
        take_direct(c, s, out, true);
      }
    } unregister{c, s, out};
    for (;;) {
      const auto seen = s.recv_w.generation();
      // A cancelled read consumes nothing: a time limit built from a race of the read against a
      // timer drops the read's result once the timer has won, even if it carries data.
      const bool stop = co_await cancelled();
      {
        std::lock_guard lock(c.core->mu);
        // What arrived straight into `out` while we waited comes first.
        std::size_t got = take_direct(c, s, out, stop);
        if (stop) co_return fail("read cancelled");
        // A reset outranks data still queued, which is then not delivered. Its connection credit
        // returns when the stream is stopped or dropped.
        if (s.reset_code) co_return fail("stream reset by peer (code {})", *s.reset_code);
        if (s.stopped_local) co_return fail("stream stopped");
        // rq_bytes counts the queued bytes and also those placed straight into `out`, so it is
        // positive even when the queue is empty.
        if (s.rq_bytes > 0) {
          while (got < out.size() && !s.rq.empty()) {
            auto& front = s.rq.front();
            // With room for 1000 bytes and 500 unread in the front block, this takes 500, gives
            // the block back and takes the other 500 from the next, leaving rq_front_off at 500.
            const std::size_t n = std::min(out.size() - got, front.size - s.rq_front_off);
            std::memcpy(out.data() + got, front.data.get() + s.rq_front_off, n);
            got += n;
            s.rq_front_off += n;
            if (s.rq_front_off == front.size) {
              c.core->blocks.give(std::move(front));
              s.rq.pop_front();
              s.rq_front_off = 0;
            }
          }
          s.rq_bytes -= got;
          // Credit returns as the application consumes: a slow reader slows the writer.
          if (c.conn && c.phase == Phase::Open) {
            // A closed stream has no window left to extend, but its bytes still count against the
            // connection's, which would otherwise shrink for good.
            if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, got);
            ngtcp2_conn_extend_max_offset(c.conn, got);
            schedule_flush(c);
          }
          co_return got;
        }
        // The order of these checks matters: a stream received to its FIN ends normally even if
        // the connection is gone, while one cut off by the connection's end reports the cause
        // instead of a false end.
        if (s.fin_recv) co_return std::size_t{0};
        if (c.cause) co_return std::unexpected(cause_error(*c.cause));
        if (s.closed) co_return std::size_t{0};
        // From here until the next take_direct, arriving data may be written into `out`, so the
        // caller's buffer must stay valid until this coroutine ends.
        s.reader_buf = out;
      }
      // Woken or cancelled, the next round tells which.
      co_await s.recv_w.wait(seen);
    }
  }

  void stop(std::uint64_t code) override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    stop_locked(c, *s_, code);
  }

 private:
  std::shared_ptr<ConnUse> use_;
  std::shared_ptr<Stream> s_;
};

class QuicConnection final : public Connection {
 public:
  explicit QuicConnection(std::shared_ptr<ConnUse> use) : use_(std::move(use)) {}

  // Opening sends nothing by itself; the peer learns of the stream from the first frame on it. The
  // two halves are independent objects that share the stream and keep the connection in use.
  Task<Result<BiStream>> open_bi() override {
    auto s = co_await open(true);
    if (!s) co_return std::unexpected(std::move(s.error()));
    BiStream b;
    b.send = std::make_unique<QuicSend>(use_, *s);
    b.recv = std::make_unique<QuicRecv>(use_, *s);
    co_return b;
  }

  Task<Result<std::unique_ptr<SendStream>>> open_uni() override {
    auto s = co_await open(false);
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return std::make_unique<QuicSend>(use_, *s);
  }

  Task<Result<BiStream>> accept_bi() override {
    auto s = co_await accept(true);
    if (!s) co_return std::unexpected(std::move(s.error()));
    BiStream b;
    b.send = std::make_unique<QuicSend>(use_, *s);
    b.recv = std::make_unique<QuicRecv>(use_, *s);
    co_return b;
  }

  Task<Result<std::unique_ptr<RecvStream>>> accept_uni() override {
    auto s = co_await accept(false);
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return std::make_unique<QuicRecv>(use_, *s);
  }

  Status send_datagram(std::span<const std::uint8_t> data) override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    if (c.cause) return std::unexpected(cause_error(*c.cause));
    // Also zero while the peer's transport parameters are not known yet, so a very early datagram
    // is refused.
    const std::size_t max = max_datagram_locked(c);
    if (max == 0) return fail("the peer does not accept datagrams");
    if (data.size() > max) return fail("datagram too large ({} bytes, at most {})", data.size(), max);
    c.dg_out.emplace_back(data.begin(), data.end());
    c.dg_out_bytes += data.size();
    // Drops the oldest first: with a limit of 3000 and three datagrams of 1200 queued, one goes
    // and 2400 bytes stay. The newest is kept even if it alone exceeds the limit.
    while (c.dg_out_bytes > c.tcfg->datagram_send_buffer && c.dg_out.size() > 1) {
      c.dg_out_bytes -= c.dg_out.front().size();
      c.dg_out.pop_front();
      // The count belongs to the datagram just dropped. The new front starts afresh, or
      // write_packet would give up on it too early.
      c.dg_front_tries = 0;
    }
    schedule_flush(c);
    return {};
  }

  Task<Result<std::vector<std::uint8_t>>> recv_datagram() override {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto use = use_;
    auto& c = *use->c;
    for (;;) {
      const auto seen = c.dg_w.generation();
      if (co_await cancelled()) co_return fail("receive cancelled");
      {
        std::lock_guard lock(c.core->mu);
        // Looked at before the cause, so datagrams that arrived before the connection ended are
        // still handed out.
        if (!c.dg_in.empty()) {
          auto d = std::move(c.dg_in.front());
          c.dg_in.pop_front();
          c.dg_in_bytes -= d.size();
          co_return d;
        }
        if (c.cause) co_return std::unexpected(cause_error(*c.cause));
      }
      co_await c.dg_w.wait(seen);
    }
  }

  std::size_t max_datagram_size() const override {
    std::lock_guard lock(use_->c->core->mu);
    return max_datagram_locked(*use_->c);
  }

  void close(std::uint64_t code, std::string_view reason) override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    // The first cause stands; a later close changes neither code nor reason.
    if (c.cause) return;
    close_app(c, code, reason);
  }

  Task<CloseCause> closed() override {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& c = *use_->c;
    for (;;) {
      const auto seen = c.w.generation();
      {
        std::lock_guard lock(c.core->mu);
        if (c.cause) co_return *c.cause;
      }
      // A cancelled wait also reports LocalClosed although the connection may still be open;
      // close_cause() tells the two apart.
      if (co_await cancelled() || !co_await c.w.wait(seen)) {
        CloseCause none;
        none.kind = CloseCause::Kind::LocalClosed;
        none.reason = "wait cancelled";
        co_return none;
      }
    }
  }

  std::optional<CloseCause> close_cause() const override {
    std::lock_guard lock(use_->c->core->mu);
    return use_->c->cause;
  }

  // Both ends get the same bytes only if they pass the same label, context and length.
  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                           std::span<const std::uint8_t> context,
                                                           std::size_t length) const override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    if (!c.conn) return std::unexpected(c.cause ? cause_error(*c.cause) : Error("connection closed"));
    if (!c.tls.session) return fail("keying material export: the TLS session was released");
    std::vector<std::uint8_t> out(length);
    int rv = gnutls_prf_rfc5705(c.tls.session, label.size(), label.data(), context.size(),
                                reinterpret_cast<const char*>(context.data()), length,
                                reinterpret_cast<char*>(out.data()));
    if (rv != 0) return fail("keying material export: {}", tls_error_text(rv));
    return out;
  }

  boost::asio::ip::udp::endpoint remote_address() const override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    return to_endpoint(reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len);
  }

  void lift_limits() override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    if (!c.stranger) return;
    // Cleared before anything else, so a second call cannot grant the same credit twice.
    c.stranger = false;
    if (!c.conn || c.cause) return;
    // Credit what the early parameters held back; the peer hears of it with the next packet.
    const auto& full = *c.tcfg;
    const auto& early = *full.until_vouched;
    // Keeps the unsigned difference from wrapping: 100 against 10 gives 90, while 10 against 100
    // gives 0. The calls below add to the current limits, so the difference is what they need, not
    // the full value.
    auto more = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    ngtcp2_conn_extend_max_offset(c.conn, more(full.connection_receive_window, early.connection_receive_window));
    ngtcp2_conn_extend_max_streams_bidi(c.conn, more(full.max_streams_bidi, early.max_streams_bidi));
    ngtcp2_conn_extend_max_streams_uni(c.conn, more(full.max_streams_uni, early.max_streams_uni));
    schedule_flush(c);
  }

 private:
  static std::size_t max_datagram_locked(Conn& c) {
    if (!c.conn) return 0;
    const auto* p = ngtcp2_conn_get_remote_transport_params(c.conn);
    if (!p || p->max_datagram_frame_size == 0) return 0;
    // Room for the short header (flags, our 16-byte CID, packet number), the AEAD tag and the
    // DATAGRAM frame's type and length.
    const std::size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
    // With a 16-byte CID this comes to 40 bytes, so a path that carries 1200 leaves 1160 for the
    // data.
    const std::size_t overhead = 1 + kCidLen + 4 + 16 + 1 + 2;
    const std::size_t by_path = udp > overhead ? udp - overhead : 0;
    // The peer's limit covers the whole frame, including up to 3 bytes of type and length: 65535
    // allows 65532 bytes of data, and 3 or less allows none.
    const std::size_t by_frame =
        p->max_datagram_frame_size > 3 ? static_cast<std::size_t>(p->max_datagram_frame_size - 3) : 0;
    return std::min(by_path, by_frame);
  }

  Task<Result<std::shared_ptr<Stream>>> open(bool bidi) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& c = *use_->c;
    for (;;) {
      const auto seen = c.w.generation();
      {
        std::lock_guard lock(c.core->mu);
        if (c.cause) co_return std::unexpected(cause_error(*c.cause));
        if (!c.conn) co_return fail("connection closed");
        std::int64_t id = -1;
        int rv = bidi ? ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
        if (rv == 0) {
          auto s = std::make_shared<Stream>();
          s->id = id;
          s->can_send = true;
          s->can_recv = bidi;
          // Entered under the same lock that opened the stream, so a flush or a received packet
          // finds it by its id from the start.
          c.streams[id] = s;
          co_return s;
        }
        // Only the peer's stream limit is worth waiting for; other errors end the call. The waiter
        // is shared with accept and closed, so after a wake the loop simply tries again.
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail("open stream: {}", ngtcp2_strerror(rv));
      }
      if (co_await cancelled() || !co_await c.w.wait(seen)) co_return fail("open cancelled");
    }
  }

  Task<Result<std::shared_ptr<Stream>>> accept(bool bidi) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto use = use_;  // the frame outlives a wake-up, maybe this object too
    auto& c = *use->c;
    for (;;) {
      const auto seen = c.w.generation();
      // Cancelled, it takes nothing: a stream taken for a result nobody receives would be lost.
      if (co_await cancelled()) co_return fail("accept cancelled");
      {
        std::lock_guard lock(c.core->mu);
        auto& q = bidi ? c.in_bidi : c.in_uni;
        // Streams that arrived before the connection ended are still handed out; the cause is
        // reported once the queue is empty.
        if (!q.empty()) {
          auto s = std::move(q.front());
          q.pop_front();
          co_return s;
        }
        if (c.cause) co_return std::unexpected(cause_error(*c.cause));
      }
      co_await c.w.wait(seen);
    }
  }

  std::shared_ptr<ConnUse> use_;
};

}  // namespace

// Call it once per connection: each call makes a separate ConnUse, and the first of them to be
// dropped would close the connection under the other.
std::unique_ptr<Connection> make_connection(std::shared_ptr<EndpointAnchor> anchor,
                                            std::shared_ptr<Conn> c) {
  auto use = std::make_shared<ConnUse>();
  use->anchor = std::move(anchor);
  use->c = std::move(c);
  return std::make_unique<QuicConnection>(std::move(use));
}

}  // namespace tervalon::transport::detail
