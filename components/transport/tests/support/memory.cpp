/*
 * Provides in-process streams and connections with the transport's interfaces, so code above them
 * can be tested without sockets. A sender puts bytes into a shared Pipe up to its window and the
 * receiver drains them; a connection adds queues of streams and datagrams for each side.
 * Everything on one connection wakes through one Hub event, so each waiting loop notes the
 * generation, checks the state and only then waits, and every change must be followed by notify().
 * Nothing is locked, so all users of a connection must run on one thread or strand.
 */
#include "tervalon/transport/testing/memory.h"

#include <algorithm>
#include <deque>

#include <sodium.h>

#include "tervalon/transport/detail/event.h"

namespace tervalon::transport::testing {
namespace {

Error cancelled() { return Error("operation cancelled"); }

// Whatever a connection's streams share: the wake-up signal and each side's close cause. A lone
// stream pair has a hub that never closes.
struct Hub {
  detail::Event event;
  std::optional<CloseCause> cause[2];
  // A negative side yields a cause that is always empty, which lets a lone pair go through the
  // same checks as a connection's streams. It is static because a reference is returned.
  const std::optional<CloseCause>& of(int side) const {
    static const std::optional<CloseCause> open;
    return side < 0 ? open : cause[side];
  }
};

// One direction of a stream, owned jointly by its sender and receiver, so either may be destroyed
// first. `reset_code` is set by the sending end and `stop_code` by the receiving end.
struct Pipe {
  std::shared_ptr<Hub> hub;
  PipeOptions options;
  int send_side = -1;  // -1 on a lone pair
  std::deque<std::uint8_t> buffer;
  bool finished = false;
  // Set once the reader has been told of the end, so that dropping it afterwards does not count as
  // a stop.
  bool end_read = false;
  std::optional<std::uint64_t> reset_code;
  std::optional<std::uint64_t> stop_code;
  int priority = 0;
  int recv_side() const { return send_side < 0 ? -1 : 1 - send_side; }
};

class PipeSend final : public SendStream {
 public:
  explicit PipeSend(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  ~PipeSend() override {
    // Dropping an unfinished sender resets the stream, so the reader gets an error instead of
    // waiting forever or taking cut-off data for a complete stream. After finish() the buffered
    // bytes stay readable.
    if (!pipe_->finished && !pipe_->reset_code) reset(0);
  }

  // Finishes when all bytes are in the buffer, not when they have been read. With a window of 4
  // and 10 bytes it stores 4, waits for a read, then stores as much as was freed, and so on. The
  // caller must keep `data` alive until then, since only the span is held.
  Task<Status> write_all(std::span<const std::uint8_t> data) override {
    // Holds the pipe itself, because the stream object may be destroyed while this coroutine
    // waits.
    auto p = pipe_;
    std::size_t off = 0;
    for (;;) {
      // Must be taken before the checks below: wait(seen) compares against it, and a later value
      // could hide a change the checks did not see.
      auto seen = p->hub->event.generation();
      if (const auto& c = p->hub->of(p->send_side)) co_return fail(c->to_string());
      if (p->stop_code) co_return fail("stream stopped by peer (code {})", *p->stop_code);
      if (p->reset_code) co_return fail("stream was reset");
      if (p->finished) co_return fail("stream already finished");
      // Comes after the failure checks, so even an empty write reports a stream that is closed,
      // stopped, reset or finished.
      if (off == data.size()) co_return Status{};
      // The comparison avoids an unsigned underflow if the buffer is ever larger than the window.
      std::size_t room = p->options.window > p->buffer.size() ? p->options.window - p->buffer.size() : 0;
      if (room > 0) {
        std::size_t n = std::min(room, data.size() - off);
        p->buffer.insert(p->buffer.end(), data.begin() + off, data.begin() + off + n);
        off += n;
        p->hub->event.notify();
        continue;
      }
      if (!co_await p->hub->event.wait(seen)) co_return fail(cancelled());
    }
  }

  // Marks the end without waiting; bytes still in the buffer are delivered first. A stop from the
  // peer does not make it fail, but a second call does.
  Status finish() override {
    auto& p = *pipe_;
    if (const auto& c = p.hub->of(p.send_side)) return fail(c->to_string());
    if (p.reset_code) return fail("stream was reset");
    if (p.finished) return fail("stream already finished");
    p.finished = true;
    p.hub->event.notify();
    return {};
  }

  // Returns when the peer stops the stream, the stream is reset, the connection closes, or the
  // reader has taken everything after finish(). It also returns on cancellation, and the caller
  // cannot tell these cases apart.
  Task<void> stopped() override {
    auto p = pipe_;
    for (;;) {
      auto seen = p->hub->event.generation();
      if (p->hub->of(p->send_side) || p->stop_code || p->reset_code) co_return;
      if (p->finished && p->buffer.empty()) co_return;
      if (!co_await p->hub->event.wait(seen)) co_return;
    }
  }

  void reset(std::uint64_t code) override {
    if (pipe_->finished && pipe_->buffer.empty()) return;  // everything delivered already
    // The first code stands. This also makes the destructor harmless after an explicit reset.
    if (pipe_->reset_code) return;
    pipe_->reset_code = code;
    // Unread bytes are thrown away, so the reader's next call reports the reset and not leftover
    // data.
    pipe_->buffer.clear();
    pipe_->hub->event.notify();
  }

  void set_priority(int priority) override { pipe_->priority = priority; }

 private:
  std::shared_ptr<Pipe> pipe_;
};

class PipeRecv final : public RecvStream {
 public:
  explicit PipeRecv(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  ~PipeRecv() override {
    // A reader dropped before the end stops the stream with code 0, so a writer waiting for room
    // fails instead of hanging.
    if (!pipe_->end_read && !pipe_->reset_code && !pipe_->stop_code) stop(0);
  }

  // The checks for close, stop and reset come before the buffer, so bytes not yet read are lost in
  // those cases. A result of 0 can only mean the end of the stream, which is why an empty `out` is
  // refused.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    auto p = pipe_;
    if (out.empty()) co_return fail("read into an empty buffer");
    for (;;) {
      auto seen = p->hub->event.generation();
      if (const auto& c = p->hub->of(p->recv_side())) co_return fail(c->to_string());
      if (p->stop_code) co_return fail("stream stopped");
      if (p->reset_code) co_return fail("stream reset by peer (code {})", *p->reset_code);
      if (!p->buffer.empty()) {
        // With room for 10 bytes, 6 buffered and a read_chunk of 4, this returns 4. A small
        // read_chunk lets a test force data to arrive in pieces.
        std::size_t n = std::min({out.size(), p->buffer.size(), p->options.read_chunk});
        std::copy_n(p->buffer.begin(), n, out.begin());
        p->buffer.erase(p->buffer.begin(), p->buffer.begin() + static_cast<std::ptrdiff_t>(n));
        // Wakes a writer that is waiting for room, and stopped() if this emptied a finished
        // stream.
        p->hub->event.notify();
        co_return n;
      }
      // Reached only with an empty buffer, so all data comes before the end.
      if (p->finished) {
        p->end_read = true;
        p->hub->event.notify();
        co_return std::size_t{0};
      }
      if (!co_await p->hub->event.wait(seen)) co_return fail(cancelled());
    }
  }

  void stop(std::uint64_t code) override {
    if (pipe_->stop_code) return;
    pipe_->stop_code = code;
    pipe_->buffer.clear();
    pipe_->hub->event.notify();
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

std::shared_ptr<Pipe> new_pipe(std::shared_ptr<Hub> hub, PipeOptions options, int send_side) {
  auto p = std::make_shared<Pipe>();
  p->hub = std::move(hub);
  p->options = options;
  // A chunk of 0 would make reads return 0, which means the end, and a window of 0 would leave
  // writers waiting for room that never comes.
  if (p->options.read_chunk == 0) p->options.read_chunk = 1;
  if (p->options.window == 0) p->options.window = 1;
  p->send_side = send_side;
  return p;
}

// Plays back a fixed list of steps instead of reading from a sender. `index_` is the current step
// and `offset_` the position inside a Data step. End, Reset and Fail do not move on, so reading
// again gives the same answer.
class ScriptedRecv final : public RecvStream {
 public:
  ScriptedRecv(std::vector<ScriptStep> steps, std::size_t chunk)
      : steps_(std::move(steps)), chunk_(std::max<std::size_t>(chunk, 1)) {}

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (out.empty()) co_return fail("read into an empty buffer");
    if (stopped_) co_return fail("stream stopped");
    while (index_ < steps_.size()) {
      const auto& step = steps_[index_];
      switch (step.kind) {
        case ScriptStep::Kind::Data:
          // Five bytes with a chunk of 2 come out as 2, 2 and 1; the next read finds the step used
          // up and moves to the following one. An empty Data step is passed over the same way and
          // so does not look like the end.
          if (offset_ < step.bytes.size()) {
            std::size_t n = std::min({out.size(), step.bytes.size() - offset_, chunk_});
            std::copy_n(step.bytes.begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
            offset_ += n;
            co_return n;
          }
          ++index_;
          offset_ = 0;
          continue;
        case ScriptStep::Kind::End:
          co_return std::size_t{0};
        case ScriptStep::Kind::Reset:
          co_return fail("stream reset by peer (code {})", step.code);
        case ScriptStep::Kind::Fail:
          co_return fail(step.text);
        case ScriptStep::Kind::Stall:
          break;
      }
      // The break inside the switch leaves only the switch; this one leaves the loop for a Stall.
      break;
    }
    // A Stall and the end of the list both arrive here. The timer never expires by itself, so only
    // cancellation ends the read. stop() sets a flag for later reads and does not wake this one.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return fail(cancelled());
  }

  void stop(std::uint64_t) override { stopped_ = true; }

 private:
  std::vector<ScriptStep> steps_;
  std::size_t chunk_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
  bool stopped_ = false;
};

}  // namespace

StreamPair make_stream_pair(PipeOptions options) {
  // The hub is new and side -1 never has a close cause, so this pair ends only through its own
  // finish, reset or stop.
  auto pipe = new_pipe(std::make_shared<Hub>(), options, -1);
  return {std::make_unique<PipeSend>(pipe), std::make_unique<PipeRecv>(pipe)};
}

ScriptStep data(std::vector<std::uint8_t> bytes) {
  return {ScriptStep::Kind::Data, std::move(bytes), 0, {}};
}
ScriptStep data(std::string_view text) {
  return data(std::vector<std::uint8_t>(text.begin(), text.end()));
}
ScriptStep end() { return {ScriptStep::Kind::End, {}, 0, {}}; }
ScriptStep reset(std::uint64_t code) { return {ScriptStep::Kind::Reset, {}, code, {}}; }
ScriptStep stall() { return {ScriptStep::Kind::Stall, {}, 0, {}}; }
ScriptStep failure(std::string text) { return {ScriptStep::Kind::Fail, {}, 0, std::move(text)}; }

std::unique_ptr<RecvStream> scripted_stream(std::vector<ScriptStep> steps, std::size_t read_chunk) {
  return std::make_unique<ScriptedRecv>(std::move(steps), read_chunk);
}

// State common to both ends, with arrays indexed by side. The incoming queues belong to the side
// that will take from them, `opened` to the side that opened the stream. Pipes point to the Hub
// and not to this struct, so there is no ownership cycle.
struct MemoryConnection::Shared {
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  ConnectionOptions options;
  std::deque<BiStream> incoming_bi[2];
  std::deque<std::unique_ptr<RecvStream>> incoming_uni[2];
  std::deque<std::vector<std::uint8_t>> datagrams[2];
  std::vector<std::shared_ptr<Pipe>> opened[2];

  // Gives each side its own view of the close. The first call decides both causes and later ones
  // change nothing, so close() may be called again and the destructor may follow it.
  void end(int side, CloseCause mine, CloseCause theirs) {
    if (hub->cause[side]) return;
    hub->cause[side] = std::move(mine);
    if (!hub->cause[1 - side]) hub->cause[1 - side] = std::move(theirs);
    // Streams and datagrams die with the connection.
    for (int s = 0; s < 2; ++s) {
      // Dropping streams nobody accepted runs their destructors, which reset or stop pipes and
      // notify the hub. Both causes are already set by then, so whoever wakes finds the connection
      // closed.
      incoming_bi[s].clear();
      incoming_uni[s].clear();
      datagrams[s].clear();
    }
    hub->event.notify();
  }
};

MemoryConnection::MemoryConnection(std::shared_ptr<Shared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}

MemoryConnection::~MemoryConnection() {
  // Dropping an open connection looks to the peer like an orderly close with code 0 and no reason.
  if (!shared_->hub->cause[side_]) close(0, "");
}

// Makes one pipe for each direction and gives the two sides opposite ends. The peer can accept the
// stream at once, before any byte is written.
Task<Result<BiStream>> MemoryConnection::open_bi() {
  auto sh = shared_;
  int s = side_;
  if (const auto& c = sh->hub->cause[s]) co_return fail(c->to_string());
  auto out = new_pipe(sh->hub, sh->options.pipe, s);
  auto in = new_pipe(sh->hub, sh->options.pipe, 1 - s);
  // Only the opener's sending half is recorded, so priorities() does not show what the peer sets
  // on its half.
  sh->opened[s].push_back(out);
  sh->incoming_bi[1 - s].push_back(BiStream{std::make_unique<PipeSend>(in), std::make_unique<PipeRecv>(out)});
  sh->hub->event.notify();
  co_return BiStream{std::make_unique<PipeSend>(out), std::make_unique<PipeRecv>(in)};
}

Task<Result<std::unique_ptr<SendStream>>> MemoryConnection::open_uni() {
  auto sh = shared_;
  int s = side_;
  if (const auto& c = sh->hub->cause[s]) co_return fail(c->to_string());
  auto out = new_pipe(sh->hub, sh->options.pipe, s);
  sh->opened[s].push_back(out);
  sh->incoming_uni[1 - s].push_back(std::make_unique<PipeRecv>(out));
  sh->hub->event.notify();
  co_return std::unique_ptr<SendStream>(std::make_unique<PipeSend>(out));
}

// Hands out streams in the order the peer opened them. The shared state is held locally, so the
// connection object may go away during the wait.
Task<Result<BiStream>> MemoryConnection::accept_bi() {
  auto sh = shared_;
  int s = side_;
  for (;;) {
    auto seen = sh->hub->event.generation();
    if (const auto& c = sh->hub->cause[s]) co_return fail(c->to_string());
    if (!sh->incoming_bi[s].empty()) {
      auto bi = std::move(sh->incoming_bi[s].front());
      sh->incoming_bi[s].pop_front();
      co_return bi;
    }
    if (!co_await sh->hub->event.wait(seen)) co_return fail(cancelled());
  }
}

Task<Result<std::unique_ptr<RecvStream>>> MemoryConnection::accept_uni() {
  auto sh = shared_;
  int s = side_;
  for (;;) {
    auto seen = sh->hub->event.generation();
    if (const auto& c = sh->hub->cause[s]) co_return fail(c->to_string());
    if (!sh->incoming_uni[s].empty()) {
      auto r = std::move(sh->incoming_uni[s].front());
      sh->incoming_uni[s].pop_front();
      co_return r;
    }
    if (!co_await sh->hub->event.wait(seen)) co_return fail(cancelled());
  }
}

// Never waits. A size equal to the maximum is accepted, and the caller is told of success even
// when a full queue loses the datagram.
Status MemoryConnection::send_datagram(std::span<const std::uint8_t> data) {
  auto& sh = *shared_;
  if (const auto& c = sh.hub->cause[side_]) return fail(c->to_string());
  if (data.size() > sh.options.max_datagram_size)
    return fail("datagram too large: {} bytes, at most {}", data.size(), sh.options.max_datagram_size);
  auto& q = sh.datagrams[1 - side_];
  if (q.size() >= sh.options.datagram_queue) return {};  // dropped, as a full queue does
  q.emplace_back(data.begin(), data.end());
  sh.hub->event.notify();
  return {};
}

Task<Result<std::vector<std::uint8_t>>> MemoryConnection::recv_datagram() {
  auto sh = shared_;
  int s = side_;
  for (;;) {
    auto seen = sh->hub->event.generation();
    if (const auto& c = sh->hub->cause[s]) co_return fail(c->to_string());
    if (!sh->datagrams[s].empty()) {
      auto d = std::move(sh->datagrams[s].front());
      sh->datagrams[s].pop_front();
      co_return d;
    }
    if (!co_await sh->hub->event.wait(seen)) co_return fail(cancelled());
  }
}

std::size_t MemoryConnection::max_datagram_size() const { return shared_->options.max_datagram_size; }

void MemoryConnection::close(std::uint64_t code, std::string_view reason) {
  shared_->end(side_, CloseCause{CloseCause::Kind::LocalClosed, code, std::string(reason)},
               CloseCause{CloseCause::Kind::PeerClosed, code, std::string(reason)});
}

// Both sides get the same cause with code 0, for endings that neither side asked for, such as a
// time-out.
void MemoryConnection::end_abruptly(CloseCause::Kind kind, std::string reason) {
  CloseCause cause{kind, 0, std::move(reason)};
  shared_->end(side_, cause, cause);
}

// Returns at once if the connection has already ended, so it can be called before or after the
// close.
Task<CloseCause> MemoryConnection::closed() {
  auto sh = shared_;
  int s = side_;
  for (;;) {
    auto seen = sh->hub->event.generation();
    if (const auto& c = sh->hub->cause[s]) co_return *c;
    if (!co_await sh->hub->event.wait(seen)) {
      // Cancelled: nothing to give; the caller's time limit discards the value.
      co_return CloseCause{CloseCause::Kind::LocalClosed, 0, "operation cancelled"};
    }
  }
}

std::optional<CloseCause> MemoryConnection::close_cause() const { return shared_->hub->cause[side_]; }

// Stands in for the TLS exporter with a keyed hash of label, zero byte and context. Both sides
// read the same options, so they get equal output for equal input. The length may be 1 to 64
// bytes.
Result<std::vector<std::uint8_t>> MemoryConnection::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const {
  const auto& o = shared_->options;
  if (!o.exporter_available) return tervalon::fail("keying material exporter unavailable");
  if (length == 0 || length > crypto_generichash_BYTES_MAX) return tervalon::fail("unsupported exporter length {}", length);
  if (o.exporter_secret.size() < crypto_generichash_KEYBYTES_MIN ||
      o.exporter_secret.size() > crypto_generichash_KEYBYTES_MAX)
    return tervalon::fail("exporter secret must be 16 to 64 bytes");
  std::vector<std::uint8_t> msg(label.begin(), label.end());
  // The separator keeps label "ab" with context "c" apart from label "a" with context "bc".
  msg.push_back(0);
  msg.insert(msg.end(), context.begin(), context.end());
  std::vector<std::uint8_t> full(crypto_generichash_BYTES_MAX);
  crypto_generichash(full.data(), full.size(), msg.data(), msg.size(), o.exporter_secret.data(),
                     o.exporter_secret.size());
  // The full 64 bytes are always computed and then cut, so a 32-byte export is the first half of
  // the 64-byte one for the same input.
  full.resize(length);
  return full;
}

boost::asio::ip::udp::endpoint MemoryConnection::remote_address() const {
  // Side 0 lives at `first_address`, so the address it sees as remote is the second one, and the
  // other way round.
  return side_ == 0 ? shared_->options.second_address : shared_->options.first_address;
}

// Puts the stream in this side's own accept queue, as if the peer had opened it; a scripted stream
// can be fed to accept_uni() this way. On a closed connection it is simply destroyed.
void MemoryConnection::inject_uni(std::unique_ptr<RecvStream> stream) {
  if (shared_->hub->cause[side_]) return;
  shared_->incoming_uni[side_].push_back(std::move(stream));
  shared_->hub->event.notify();
}

// Lists the priorities in the order this side opened its streams, with 0 where none was set. Pipes
// stay in the list after their streams are gone, so positions do not shift.
std::vector<int> MemoryConnection::priorities() const {
  std::vector<int> out;
  for (const auto& p : shared_->opened[side_]) out.push_back(p->priority);
  return out;
}

ConnectionPair make_connection_pair(ConnectionOptions options) {
  auto shared = std::make_shared<MemoryConnection::Shared>();
  shared->options = std::move(options);
  return {std::make_unique<MemoryConnection>(shared, 0), std::make_unique<MemoryConnection>(shared, 1)};
}

}  // namespace tervalon::transport::testing
