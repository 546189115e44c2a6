// A frame cut off by a cancellation, even between its length and its body, reaches the peer as a
// reset: never as a bare length or a frame that ends early.
#include <gtest/gtest.h>

#include <functional>

#include "quic_fixture.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/stream_types.h"

namespace tervalon::transport::testing {
namespace {

// A real QUIC send stream whose second write waits a long time before it starts, queuing
// nothing meanwhile, as a write does when the stream's send buffer is full. A cancellation thus
// lands right after a frame's length went out.
class SlowSecondWrite final : public SendStream {
 public:
  explicit SlowSecondWrite(std::unique_ptr<SendStream> inner) : inner_(std::move(inner)) {}
  Task<Status> write_all(std::span<const std::uint8_t> data) override {
    if (++calls_ == 2) {
      asio::steady_timer t(co_await asio::this_coro::executor, 30s);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail("write cancelled");
    }
    co_return co_await inner_->write_all(data);
  }
  Status finish() override { return inner_->finish(); }
  Task<void> stopped() override { return inner_->stopped(); }
  void reset(std::uint64_t code) override { inner_->reset(code); }
  void set_priority(int priority) override { inner_->set_priority(priority); }

 private:
  std::unique_ptr<SendStream> inner_;
  int calls_ = 0;
};

// A frame (by write_frame, and a video packet by VideoSender) cut off between its head and its
// body: the peer reads the frame before it whole, then a reset.
TEST(FrameReset, WriteCancelledBetweenHeadAndBody) {
  using Write = std::function<Task<Status>(SendStream&, std::span<const std::uint8_t>)>;
  struct Case {
    std::string name;
    Write write;
  };
  const std::vector<Case> cases = {
      {"write_frame",
       [](SendStream& s, std::span<const std::uint8_t> body) { return write_frame(s, body); }},
      {"VideoSender::send",
       [](SendStream& s, std::span<const std::uint8_t> body) -> Task<Status> {
         // The sender owns its stream; this one borrows it.
         struct Borrowed final : SendStream {
           SendStream& s;
           explicit Borrowed(SendStream& s) : s(s) {}
           Task<Status> write_all(std::span<const std::uint8_t> d) override { return s.write_all(d); }
           Status finish() override { return s.finish(); }
           Task<void> stopped() override { return s.stopped(); }
           void reset(std::uint64_t code) override { s.reset(code); }
           void set_priority(int p) override { s.set_priority(p); }
         };
         auto video = VideoSender::over(std::make_unique<Borrowed>(s));
         VideoPacket packet{true, 7, 64, 48, std::vector<std::uint8_t>(body.begin(), body.end())};
         co_return co_await video.send(packet);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    auto a = make_endpoint(io);
    auto b = make_endpoint(io);
    run_for(io, [&]() -> Task<void> {
      auto p = co_await connect_pair(a, b);
      auto inner = co_await p.client->open_uni();
      CO_ASSERT(inner.has_value());
      CO_ASSERT((co_await tc.write(**inner, bytes_of("whole"))).has_value());
      {
        SlowSecondWrite send(std::move(*inner));
        const auto body = pattern(1000);
        auto r = co_await async::with_timeout(tc.write(send, body), 50ms);
        EXPECT_FALSE(r.has_value());
      }  // the caller gives the stream up, as after any failed write
      auto recv = co_await p.server->accept_uni();
      CO_ASSERT(recv.has_value());
      auto first = co_await read_frame(**recv);
      CO_ASSERT(first.has_value() && first->has_value());
      EXPECT_GE((*first)->size(), 5u);
      auto second = co_await read_frame(**recv);
      CO_ASSERT(!second.has_value());
      EXPECT_EQ(second.error().to_string(), "stream reset by peer (code 0)");
    }());
  }
}

// Cut off half-way through its picture by a full send buffer, a video packet resets too.
TEST(FrameReset, VideoSendCancelledInsideItsPicture) {
  asio::io_context io;
  auto t = std::make_shared<TransportConfig>(*test_transport());
  t->stream_send_buffer = 64 * 1024;
  t->stream_receive_window = t->max_stream_receive_window = 64 * 1024;
  auto a = make_endpoint(io, t);
  auto b = make_endpoint(io, t);
  run_for(io, [&]() -> Task<void> {
    auto p = co_await connect_pair(a, b);
    {
      auto video = co_await VideoSender::open(*p.client);
      CO_ASSERT(video.has_value());
      const VideoPacket packet{true, 7, 64, 48, pattern(1 << 20)};
      auto r = co_await async::with_timeout(video->send(packet), 200ms);
      EXPECT_FALSE(r.has_value());
    }
    StreamAcceptor acceptor(*p.server);
    auto s = co_await acceptor.accept_stream();
    CO_ASSERT(s.has_value() && s->has_value());
    CO_ASSERT((*s)->kind == UniStream::Kind::Video);
    auto got = co_await read_video_packet(*(*s)->stream);
    CO_ASSERT(!got.has_value());
    EXPECT_EQ(got.error().to_string(), "stream reset by peer (code 0)");
  }());
}

}  // namespace
}  // namespace tervalon::transport::testing
