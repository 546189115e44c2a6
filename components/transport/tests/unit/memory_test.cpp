// The in-memory streams that other components' tests stand on.
#include "tervalon/transport/testing/memory.h"

#include <gtest/gtest.h>

namespace tervalon::transport {
namespace {

using namespace std::chrono_literals;
using testing::make_connection_pair;
using testing::make_stream_pair;
using testing::run;
using Bytes = std::vector<std::uint8_t>;

TEST(MemoryStream, TimeLimitCancelsAPendingReadAndTheStreamStaysUsable) {
  asio::io_context io;
  auto pair = make_stream_pair({.read_chunk = 2});
  // The buffer is kept for all three reads in this test, so the cancelled read must have let go of
  // it before the next one starts.
  Bytes buf(8);
  // Nothing has been written yet, so the read can only end through the time limit.
  auto r = run(io, async::with_timeout(pair.recv->read_some(buf), 10ms));
  EXPECT_FALSE(r.has_value());
  ASSERT_TRUE(run(io, pair.send->write_all(Bytes{1, 2, 3})).has_value());
  ASSERT_TRUE(pair.send->finish().has_value());
  // All three bytes must still arrive: the cancelled read may neither swallow data nor leave the
  // stream in an error state.
  auto n = run(io, read_exact(*pair.recv, std::span(buf).first(3)));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  // Once the data is used up, a finished stream answers with a successful read of 0 bytes, which
  // is how end of stream differs from an error.
  EXPECT_EQ(run(io, pair.recv->read_some(buf)).value(), 0u);
}

TEST(MemoryStream, WindowBackPressureAndStoppedSignal) {
  asio::io_context io;
  auto pair = make_stream_pair({.window = 4});
  // The writer waits for the reader once 4 bytes are buffered.
  auto w = run(io, async::with_timeout(pair.send->write_all(Bytes(10, 7)), 10ms));
  EXPECT_FALSE(w.has_value());
  // Finishing after the cancelled write lets read_exact below stop at 4 bytes, the part that
  // fitted the window, instead of waiting to fill all 16.
  ASSERT_TRUE(pair.send->finish().has_value());
  // With 4 bytes still unread, finish alone does not complete stopped(); the same wait succeeds
  // after the reader has drained the stream.
  EXPECT_FALSE(run(io, async::with_timeout(pair.send->stopped(), 10ms)));
  Bytes buf(16);
  EXPECT_EQ(run(io, read_exact(*pair.recv, buf)).value(), 4u);
  EXPECT_TRUE(run(io, async::with_timeout(pair.send->stopped(), 10ms)));
}

TEST(MemoryStream, ResetAndStopReachTheOtherEnd) {
  asio::io_context io;
  auto a = make_stream_pair();
  ASSERT_TRUE(run(io, a.send->write_all(Bytes{1})).has_value());
  // The byte written before the reset is still unread, yet the read below reports the reset and
  // not that byte.
  a.send->reset(9);
  Bytes buf(4);
  auto r = run(io, a.recv->read_some(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "stream reset by peer (code 9)");

  auto b = make_stream_pair();
  b.recv.reset();  // dropping the receiving end stops the stream
  auto w = run(io, b.send->write_all(Bytes{1}));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().to_string(), "stream stopped by peer (code 0)");
  EXPECT_TRUE(run(io, async::with_timeout(b.send->stopped(), 10ms)));
}

TEST(MemoryConnection, StreamsDatagramsAndClose) {
  asio::io_context io;
  auto [c, h] = make_connection_pair({.max_datagram_size = 8, .datagram_queue = 2});
  auto bi = run(io, c->open_bi());
  ASSERT_TRUE(bi.has_value());
  ASSERT_TRUE(run(io, bi->send->write_all(Bytes{5})).has_value());
  auto peer = run(io, h->accept_bi());
  ASSERT_TRUE(peer.has_value());
  Bytes buf(4);
  EXPECT_EQ(run(io, peer->recv->read_some(buf)).value(), 1u);

  ASSERT_TRUE(c->send_datagram(Bytes{1}).has_value());
  ASSERT_TRUE(c->send_datagram(Bytes{2}).has_value());
  // A full queue loses the datagram without telling the sender, while the 9-byte one below is
  // refused because it exceeds the limit of 8.
  ASSERT_TRUE(c->send_datagram(Bytes{3}).has_value());  // dropped: queue full
  EXPECT_FALSE(c->send_datagram(Bytes(9, 0)).has_value());
  EXPECT_EQ(run(io, h->recv_datagram()).value(), Bytes{1});
  EXPECT_EQ(run(io, h->recv_datagram()).value(), Bytes{2});
  EXPECT_FALSE(run(io, async::with_timeout(h->recv_datagram(), 10ms)).has_value());

  auto label = c->export_keying_material("label", {}, 32);
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(*label, h->export_keying_material("label", {}, 32).value());
  EXPECT_NE(*label, c->export_keying_material("other", {}, 32).value());
  // Both ends of one pair derive the same bytes for the same label, so a different secret must be
  // enough to change them.
  auto other = make_connection_pair({.exporter_secret = Bytes(32, 1)});
  EXPECT_NE(*label, other.first->export_keying_material("label", {}, 32).value());

  EXPECT_FALSE(h->close_cause().has_value());
  h->close(1, "Wrong password");
  EXPECT_EQ(run(io, c->closed()).to_string(), "closed by peer (code 1): Wrong password");
  EXPECT_EQ(h->close_cause()->kind, CloseCause::Kind::LocalClosed);
  // A stream opened before the close fails with the connection's own cause, code and reason
  // included.
  auto rr = run(io, bi->recv->read_some(buf));
  ASSERT_FALSE(rr.has_value());
  EXPECT_EQ(rr.error().to_string(), "closed by peer (code 1): Wrong password");
  EXPECT_FALSE(run(io, c->accept_uni()).has_value());
  EXPECT_FALSE(run(io, c->open_bi()).has_value());
}

}  // namespace
}  // namespace tervalon::transport
