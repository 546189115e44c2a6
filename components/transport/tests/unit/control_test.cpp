/*
 * Drives the control stream and typed messages over in-memory connection pairs. In the stream
 * tests the controller opens and the host accepts, and run() finishes one coroutine before the
 * next line starts, so whatever one side writes waits in the pipe until the other reads it. Each
 * message travels as one length-prefixed frame, which lets a test slip raw frames in beside
 * encoded ones.
 */
#include "tervalon/transport/control.h"

#include <gtest/gtest.h>

#include "tervalon/protocol/rendezvous.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/testing/memory.h"

namespace tervalon::transport {
namespace {

using namespace std::chrono_literals;
using testing::make_connection_pair;
using testing::run;
using Bytes = std::vector<std::uint8_t>;

TEST(ControlStream, PayloadsEmptyMessagesAndCleanEnd) {
  asio::io_context io;
  auto [controller, host] = make_connection_pair({.pipe = {.read_chunk = 3}});
  auto c = run(io, open_control(*controller));
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(run(io, c->sender.send_payload(protocol::Hello{.device_id = "123456789", .os = "macos"})).has_value());
  // Two empty frames are sent because recv() and expect() each consume one below.
  ASSERT_TRUE(run(io, write_frame(c->sender.stream(), Bytes{})).has_value());  // empty Message
  ASSERT_TRUE(run(io, write_frame(c->sender.stream(), Bytes{})).has_value());
  // The frame itself is complete and only its body fails to decode, so the error comes from the
  // decoder and not from the framing.
  ASSERT_TRUE(run(io, write_frame(c->sender.stream(), Bytes{0xff})).has_value());
  ASSERT_TRUE(c->sender.finish().has_value());

  auto h = run(io, accept_control(*host));
  ASSERT_TRUE(h.has_value());
  auto hello = run(io, h->receiver.expect());
  ASSERT_TRUE(hello.has_value()) << hello.error().to_string();
  EXPECT_EQ(std::get<protocol::Hello>(*hello).device_id, "123456789");

  // recv() has three outcomes: an error, a value holding no message for a clean end, or a message,
  // whose payload may still be unset.
  auto empty = run(io, h->receiver.recv());
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_FALSE((*empty)->payload.has_value());
  // expect() insists on a payload, so a message without one gives the same error as the end of the
  // stream.
  auto expect_empty = run(io, h->receiver.expect());
  ASSERT_FALSE(expect_empty.has_value());
  EXPECT_EQ(expect_empty.error().to_string(), "connection closed");

  auto junk = run(io, h->receiver.recv());
  ASSERT_FALSE(junk.has_value());
  EXPECT_FALSE(junk.error().to_string().empty());

  // The undecodable frame was consumed whole, so the next read finds the clean end and not
  // leftover bytes.
  auto tail = run(io, h->receiver.recv());
  ASSERT_TRUE(tail.has_value());
  EXPECT_FALSE(tail->has_value());
  auto expect_end = run(io, h->receiver.expect());
  ASSERT_FALSE(expect_end.has_value());
  EXPECT_EQ(expect_end.error().to_string(), "connection closed");
}

TEST(ControlStream, FinishAndFlushWaitsForThePeerAtMostTheLimit) {
  asio::io_context io;
  // In memory, data counts as acknowledged once the peer has read it.
  auto [controller, host] = make_connection_pair({.pipe = {.window = 64}});
  auto c = run(io, open_control(*controller));
  ASSERT_TRUE(c.has_value());
  auto h = run(io, accept_control(*host));
  ASSERT_TRUE(h.has_value());
  // Nobody reads this reply yet, so it stays unacknowledged and the flush below has to run into
  // its limit.
  ASSERT_TRUE(run(io, h->sender.send_payload(protocol::AuthResult{false, "Wrong password"})).has_value());

  auto start = async::Clock::now();
  run(io, h->sender.finish_and_flush(30ms));
  auto took = async::Clock::now() - start;
  EXPECT_GE(took, 30ms);
  // The upper bound is loose so that a slow machine does not fail the test.
  EXPECT_LT(took, 5s);

  // Once the peer reads to the end, a flush with no usable limit returns.
  asio::co_spawn(io, [&]() -> Task<void> {
    while (true) {
      auto m = co_await c->receiver.recv();
      if (!m || !*m) break;
    }
  }, asio::detached);
  // Adding duration::max() to the current time would overflow, so this limit cannot simply be
  // turned into a deadline.
  run(io, h->sender.finish_and_flush(async::Clock::duration::max()));
  // Finishing twice is reported, not fatal.
  EXPECT_FALSE(h->sender.finish().has_value());
}

static_assert(WireRecord<protocol::Message> && WireRecord<protocol::FileHeader> &&
              WireRecord<protocol::rendezvous::ClientMessage> && WireRecord<protocol::rendezvous::ServerMessage>);

TEST(SendRecvMsg, FileHeaderAfterTheTypeByteOfAFileStream) {
  asio::io_context io;
  auto [a, b] = make_connection_pair({.pipe = {.read_chunk = 1}});
  auto s = run(io, a->open_uni());
  ASSERT_TRUE(s.has_value());
  protocol::FileHeader header{.transfer_id = 9, .name = "a.txt", .size = 3, .clipboard_group = 0, .folder = "x/y"};
  ASSERT_TRUE(run(io, send_msg(**s, header)).has_value());
  auto r = run(io, b->accept_uni());
  ASSERT_TRUE(r.has_value());
  auto got = run(io, recv_msg<protocol::FileHeader>(**r));
  ASSERT_TRUE(got.has_value() && got->has_value());
  // Comparing whole records covers the zero clipboard_group as well as the set fields.
  EXPECT_EQ(**got, header);
}

TEST(ControlStream, AcceptOnAClosedConnectionFails) {
  asio::io_context io;
  auto [controller, host] = make_connection_pair();
  controller->close(0, "bye");
  auto h = run(io, accept_control(*host));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().to_string(), "closed by peer (code 0): bye");
  // The side that closed cannot open a new control stream either.
  EXPECT_FALSE(run(io, open_control(*controller)).has_value());
}

}  // namespace
}  // namespace tervalon::transport
