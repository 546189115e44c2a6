/*
 * Checks how typed one-way streams carry video packets and files between a host and a controller.
 * The sending side opens a stream that announces its type and then writes length-prefixed frames;
 * StreamAcceptor on the other side reads the type, hands the stream over, and the frame readers
 * take it from there. Scripted streams stand in for peers that stall, reset or send nonsense. The
 * last tests cover lifetime: an acceptor that goes before its connection and io context, and one
 * that outlives the io context its coroutines ran on.
 */
#include "tervalon/transport/stream_types.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "tervalon/transport/framing.h"
#include "tervalon/transport/testing/memory.h"

namespace tervalon::transport {
namespace {

using namespace std::chrono_literals;
using testing::data;
using testing::end;
using testing::make_connection_pair;
using testing::run;
using testing::scripted_stream;
using Bytes = std::vector<std::uint8_t>;

// Joins the fields in wire order: 1 flag byte, 8 of timestamp, 2 of width and 2 of height, 13 in
// all. The parts go in as raw bytes so that the expected layout does not depend on the code under
// test.
Bytes header(std::uint8_t flags, Bytes ts, Bytes w, Bytes h) {
  Bytes b{flags};
  b.insert(b.end(), ts.begin(), ts.end());
  b.insert(b.end(), w.begin(), w.end());
  b.insert(b.end(), h.begin(), h.end());
  return b;
}

TEST(VideoPacket, FromBytesTable) {
  // Big-endian 256. Read in the other byte order it would give a different number, so the table
  // also pins the byte order.
  const Bytes ts256{0, 0, 0, 0, 0, 0, 1, 0};
  struct Case {
    const char* name;
    Bytes body;
    std::optional<VideoPacket> want;  // nothing: "short video packet"
  };
  // 0x0780 is 1920 and 0x0438 is 1080, both big-endian.
  Bytes with_data = header(0, ts256, {0x07, 0x80}, {0x04, 0x38});
  with_data.insert(with_data.end(), {0, 0, 0, 1, 0x65});
  std::vector<Case> cases = {
      {"exactly the header", header(1, ts256, {0x07, 0x80}, {0x04, 0x38}),
       VideoPacket{true, 256, 1920, 1080, {}}},
      {"12 bytes", Bytes(12, 0), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"flags 0xFF is a key frame", header(0xff, Bytes(8, 0xff), {0xff, 0xff}, {0, 1}),
       VideoPacket{true, 0xffffffffffffffffull, 65535, 1, {}}},
      {"flags 0xFE is not", header(0xfe, Bytes(8, 0), {0, 0}, {0, 0}), VideoPacket{false, 0, 0, 0, {}}},
      {"data follows the header", with_data, VideoPacket{false, 256, 1920, 1080, {0, 0, 0, 1, 0x65}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VideoPacket::from_bytes(c.body);
    // The flag cases above show that bit 0 alone decides keyframe: 0xFF sets it and 0xFE does not,
    // with the other bits ignored.
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "short video packet");
    }
  }
}

TEST(VideoPacket, ToBytesLayoutAndRoundTrip) {
  // Eight different timestamp bytes make any swapped or missing byte visible in the comparison.
  VideoPacket p{true, 0x0102030405060708ull, 1920, 1080, {9, 8, 7}};
  Bytes want = header(1, {1, 2, 3, 4, 5, 6, 7, 8}, {0x07, 0x80}, {0x04, 0x38});
  want.insert(want.end(), {9, 8, 7});
  EXPECT_EQ(p.to_bytes(), want);
  p.keyframe = false;
  EXPECT_EQ(p.to_bytes()[0], 0);
  EXPECT_EQ(VideoPacket::from_bytes(p.to_bytes()).value(), p);
}

TEST(VideoSender, OpensWithTypeAndPriorityAndFramesPackets) {
  asio::io_context io;
  auto [controller, host] = make_connection_pair({.pipe = {.read_chunk = 5}});
  auto sender = run(io, VideoSender::open(*host));
  ASSERT_TRUE(sender.has_value()) << sender.error().to_string();
  auto file = run(io, open_file_stream(*host));
  ASSERT_TRUE(file.has_value());
  // The priorities are listed in the order the streams were opened, video first.
  EXPECT_EQ(host->priorities(), (std::vector<int>{kPriorityVideo, kPriorityFile}));

  std::vector<VideoPacket> sent = {{true, 1, 640, 480, Bytes(1000, 0x11)}, {false, 2, 640, 480, {}}};
  for (auto& p : sent) ASSERT_TRUE(run(io, sender->send(p)).has_value());
  // Finishing the stream is what lets the last read below report an end instead of waiting for
  // another frame.
  ASSERT_TRUE(sender->stream().finish().has_value());

  StreamAcceptor acceptor(*controller);
  auto video = run(io, acceptor.accept_stream());
  // There are two layers to check: the outer result fails on a stream error, and the inner
  // optional is empty when the connection has gone.
  ASSERT_TRUE(video.has_value() && video->has_value());
  EXPECT_EQ((*video)->kind, UniStream::Kind::Video);
  // The test wrote nothing to the file stream, so its type must have been sent by open_file_stream
  // itself.
  auto f = run(io, acceptor.accept_stream());
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ((*f)->kind, UniStream::Kind::File);

  for (auto& p : sent) {
    auto got = run(io, read_video_packet(*(*video)->stream));
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, p);
  }
  // An end between two frames is no error: the result succeeds and holds no packet.
  auto tail = run(io, read_video_packet(*(*video)->stream));
  ASSERT_TRUE(tail.has_value());
  EXPECT_FALSE(tail->has_value());
}

TEST(ReadVideoPacket, FrameErrorsPassThrough) {
  asio::io_context io;
  // The prefix announces 12 bytes and all 12 arrive, so the frame itself is sound; it is the
  // packet parser that refuses a body one byte short of its header.
  auto short_body = scripted_stream({data(Bytes{0, 0, 0, 12}), data(Bytes(12, 0)), end()});
  auto r = run(io, read_video_packet(*short_body));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "short video packet");
  // The prefix 01 00 00 01 is 16777217. The stream stalls right after it, so the error has to come
  // from the length alone, before any of the body is awaited.
  auto too_big = scripted_stream({data(Bytes{1, 0, 0, 1}), testing::stall()});
  r = run(io, read_video_packet(*too_big));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "frame too large: 16777217 bytes");
}

// What accept_stream gives, as text: "video", "file", "error: ...", "nothing".
std::string describe(const Result<std::optional<UniStream>>& r) {
  // The outer result is tested before the optional inside it, since looking into a failed result
  // would not be valid.
  if (!r) return "error: " + r.error().to_string();
  if (!*r) return "nothing";
  return (*r)->kind == UniStream::Kind::Video ? "video" : "file";
}

TEST(StreamAcceptor, ClassifiesEachStreamOnItsOwn) {
  asio::io_context io;
  auto [controller, host] = make_connection_pair();
  // A silent stream first: it must not hold up the ones behind it.
  controller->inject_uni(scripted_stream({testing::stall()}));
  // "X" is byte 88, the number in the expected error text.
  controller->inject_uni(scripted_stream({data("X"), end()}));
  controller->inject_uni(scripted_stream({end()}));
  controller->inject_uni(scripted_stream({testing::reset(5)}));
  controller->inject_uni(scripted_stream({data("Fpayload")}));

  // The silent one's limit is far above the time the others take on a busy machine, so it comes
  // last only because the others were not held up behind it.
  StreamAcceptor acceptor(*controller, 2s);
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) got.push_back(describe(run(io, acceptor.accept_stream())));
  // The first four may finish in any order, so they are sorted before comparing. The fifth stays
  // in place, because the silent stream has to come last.
  std::sort(got.begin(), got.begin() + 4);
  EXPECT_EQ(got, (std::vector<std::string>{"error: stream ended before its type byte",
                                           "error: stream reset by peer (code 5)",
                                           "error: unknown stream type 88", "file",
                                           "error: no stream type within 2 s"}));

  host->close(0, "bye");
  // Asked twice, to show that the end of the connection is a lasting answer and not one that is
  // given once.
  EXPECT_EQ(describe(run(io, acceptor.accept_stream())), "nothing");
  EXPECT_EQ(describe(run(io, acceptor.accept_stream())), "nothing");
}

TEST(StreamAcceptor, TypedStreamsKeepTheirBytesAndCloseGivesNothing) {
  asio::io_context io;
  auto [controller, host] = make_connection_pair({.pipe = {.read_chunk = 1}});
  StreamAcceptor acceptor(*controller);
  auto file = run(io, open_file_stream(*host));
  ASSERT_TRUE(file.has_value());
  // open_file_stream gives a pointer inside a result, hence the double dereference.
  ASSERT_TRUE(run(io, write_frame(**file, Bytes{4, 2})).has_value());
  auto s = run(io, acceptor.accept_stream());
  ASSERT_EQ(describe(s), "file");
  auto body = run(io, read_frame(*(*s)->stream));
  // The frame comes out whole, so the acceptor took just the type byte and left the rest for the
  // reader.
  ASSERT_TRUE(body.has_value() && body->has_value());
  EXPECT_EQ(**body, (Bytes{4, 2}));

  // A pending accept ends with nothing when the connection goes, whoever closes it.
  bool done = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    EXPECT_EQ(describe(co_await acceptor.accept_stream()), "nothing");
    done = true;
  }, asio::detached);
  // The spawned coroutine advances only while io runs. This short run gets it as far as waiting,
  // so the close below meets a pending accept.
  run(io, async::sleep_for(5ms));
  EXPECT_FALSE(done);
  controller->end_abruptly(CloseCause::Kind::TimedOut);
  // The deadline turns an accept that never wakes into a failed check instead of a hung test.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done && std::chrono::steady_clock::now() < limit) run(io, async::sleep_for(5ms));
  EXPECT_TRUE(done);
}

TEST(StreamAcceptor, TimeLimitCancelsAPendingAccept) {
  asio::io_context io;
  auto [controller, host] = make_connection_pair();
  StreamAcceptor acceptor(*controller);
  // No stream exists yet, so the limit cancels the accept while it waits for one.
  auto r = run(io, async::with_timeout(acceptor.accept_stream(), 10ms));
  EXPECT_FALSE(r.has_value());
  // Still usable afterwards.
  auto v = run(io, VideoSender::open(*host));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(describe(run(io, acceptor.accept_stream())), "video");
}

}  // namespace
}  // namespace tervalon::transport

namespace tervalon::transport {
namespace {

TEST(StreamAcceptor, DroppingItMidwayLeavesNothingBehind) {
  asio::io_context io;
  auto [controller, host] = testing::make_connection_pair();
  {
    StreamAcceptor acceptor(*controller);
    controller->inject_uni(testing::scripted_stream({testing::stall()}));
    auto r = testing::run(io, async::with_timeout(acceptor.accept_stream(), 10ms));
    EXPECT_FALSE(r.has_value());
  }
  // The accept loop and the stalled classification wind down on their own, without touching
  // the acceptor; the connection can go next.
  testing::run(io, async::sleep_for(10ms));
  host.reset();
  controller.reset();
  // The earlier runs may have left the io context in its stopped state, in which run_for would
  // return at once without doing any work.
  io.restart();
  io.run_for(std::chrono::minutes(1));  // returns as soon as nothing is left to run
  // stopped() is true only if the work ran out. A leftover timer or wait would have kept io busy
  // until the minute passed and left this false.
  EXPECT_TRUE(io.stopped());
}

TEST(StreamAcceptor, OutlivingItsIoContextTouchesNothingFreed) {
  // A runtime may end before the task that owns the acceptor: the io context then destroys the
  // waiting frames (the accept call, the accept loop, a stalled classification) before the
  // acceptor and the connection wake their waiters.
  auto [controller, host] = testing::make_connection_pair();
  // Held by pointer and declared outside the block below, so that it outlives io and can be
  // destroyed at a chosen moment.
  auto acceptor = std::make_unique<StreamAcceptor>(*controller);
  bool answered = false;
  {
    asio::io_context io;
    controller->inject_uni(testing::scripted_stream({testing::stall()}));
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          (void)co_await acceptor->accept_stream();
          answered = true;
        },
        asio::detached);
    // Long enough to start the accept and leave it waiting on the stalled stream; leaving the
    // block then destroys io with those coroutines still suspended.
    io.run_for(20ms);
  }
  // The coroutine was destroyed where it waited, not resumed, so the line after its co_await never
  // ran.
  EXPECT_FALSE(answered);
  // These resets are the real test: each may try to wake waiters whose frames went with io.
  acceptor.reset();
  controller.reset();
  host.reset();
}

}  // namespace
}  // namespace tervalon::transport
