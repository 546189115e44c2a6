/*
 * Checks the frame format, a four-byte big-endian length followed by the body, and the typed
 * messages carried in it. Scripted streams feed read_frame exact bytes, ends, resets and stalls,
 * while stream pairs join a real writer to a real reader. A read gives a body, a clean end between
 * frames, or an error, and the tests keep these three apart.
 */
#include "tervalon/transport/framing.h"

#include <gtest/gtest.h>

#include "tervalon/transport/testing/memory.h"

namespace tervalon::transport {
namespace {

using namespace std::chrono_literals;
using testing::data;
using testing::end;
using testing::make_stream_pair;
using testing::run;
using testing::scripted_stream;
using Bytes = std::vector<std::uint8_t>;

// Most significant byte first: 5 becomes 0, 0, 0, 5 and 16777217 becomes 1, 0, 0, 1.
Bytes be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What a sequence of read_frame calls gives: each body as hex-free text "N bytes", "end", or
// the error text; stops after the first end or error.
std::vector<std::string> read_all(asio::io_context& io, RecvStream& s) {
  std::vector<std::string> out;
  // The cap keeps a reader that never reports an end from looping forever; the longest case needs
  // three reads.
  for (int i = 0; i < 8; ++i) {
    auto r = run(io, read_frame(s));
    if (!r) {
      out.push_back("error: " + r.error().to_string());
      break;
    }
    if (!*r) {
      out.push_back("end");
      break;
    }
    out.push_back(fmt::format("{} bytes", (*r)->size()));
  }
  return out;
}

struct ReadCase {
  const char* name;
  std::vector<testing::ScriptStep> script;
  std::vector<std::string> want;
};

TEST(ReadFrame, EdgeTable) {
  const Bytes body5{1, 2, 3, 4, 5};
  // The oversized lengths are followed by stall(), not end(), so the error has to come from the
  // length alone: a reader that waited for the body would hang.
  std::vector<ReadCase> cases = {
      {"clean end before a frame", {end()}, {"end"}},
      {"empty frame", {data(be32(0)), end()}, {"0 bytes", "end"}},
      {"frame then end", {data(cat(be32(5), body5)), end()}, {"5 bytes", "end"}},
      {"two frames back to back", {data(cat(cat(be32(5), body5), cat(be32(1), Bytes{9}))), end()},
       {"5 bytes", "1 bytes", "end"}},
      {"end after 2 length bytes", {data(Bytes{0, 0}), end()}, {"error: stream ended inside a frame"}},
      {"end inside the body", {data(cat(be32(5), Bytes{1, 2})), end()},
       {"error: stream ended inside a frame"}},
      {"length above the limit", {data(be32(16777217)), testing::stall()},
       {"error: frame too large: 16777217 bytes"}},
      {"largest length refused without reading", {data(be32(0xffffffff)), testing::stall()},
       {"error: frame too large: 4294967295 bytes"}},
      {"reset inside the body", {data(cat(be32(5), Bytes{1})), testing::reset(7)},
       {"error: stream reset by peer (code 7)"}},
      {"connection lost before a length", {testing::failure("connection lost: handshake failed")},
       {"error: connection lost: handshake failed"}},
  };
  // One byte at a time splits every field, three splits the length across two reads, and 1 MiB is
  // larger than any script.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    for (auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} (reads of at most {} bytes)", c.name, chunk));
      asio::io_context io;
      // Reading uses up a stream, so each pass builds a new one from the script.
      auto s = scripted_stream(c.script, chunk);
      EXPECT_EQ(read_all(io, *s), c.want);
    }
  }
}

TEST(ReadFrame, LargestFrameIsAcceptedAndBodyIsExact) {
  asio::io_context io;
  Bytes body(kMaxFrameSize);
  // The low byte of i * 7 repeats every 256 bytes, so i >> 16 adds one per 64 KiB: offset 0 holds
  // 0 and offset 65536 holds 1. Swapped or repeated blocks of the window's size therefore show up
  // in the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));
  auto pair = make_stream_pair({.read_chunk = 100000, .window = 1 << 16});
  // Writer and reader run together: the window forces the body through in pieces.
  Status wrote;
  asio::co_spawn(io, [&]() -> Task<void> {
    wrote = co_await write_frame(*pair.send, body);
    pair.send->finish();
  }, asio::detached);
  // This run() also drives the detached writer, which can only go on as the reader empties the
  // window.
  auto r = run(io, read_frame(*pair.recv));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE(**r == body);
  EXPECT_TRUE(wrote.has_value());
  // The clean end shows that the reader took exactly the body and that the writer got as far as
  // finish().
  auto next = run(io, read_frame(*pair.recv));
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
}

TEST(ReadFrame, AnnouncedLengthCostsNothingUntilTheBodyArrives) {
  // A peer announces 16 MiB and sends 3 bytes: the reader holds only what arrived, and a time
  // limit cancels the pending read.
  asio::io_context io;
  // kMaxFrameSize is itself an allowed length, so the reader gets past the size check and waits
  // for the rest of the body.
  auto s = scripted_stream({data(cat(be32(kMaxFrameSize), Bytes{1, 2, 3})), testing::stall()});
  auto r = run(io, async::with_timeout(read_frame(*s), 20ms));
  EXPECT_FALSE(r.has_value());
}

TEST(WriteFrame, WritesLengthThenBodyAndRefusesOversizedBodies) {
  asio::io_context io;
  auto pair = make_stream_pair();
  ASSERT_TRUE(run(io, write_frame(*pair.send, Bytes{0xaa, 0xbb})).has_value());
  ASSERT_TRUE(run(io, write_frame(*pair.send, Bytes{})).has_value());

  // One byte over the limit, the smallest body that must be refused.
  Bytes too_big(kMaxFrameSize + 1);
  auto r = run(io, write_frame(*pair.send, too_big));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "frame too large: 16777217 bytes");
  ASSERT_TRUE(pair.send->finish().has_value());

  // The buffer is larger than the ten bytes expected, so read_exact runs on to the end of the
  // stream and returns a short count. That is why finish() has to come first, and why any stray
  // byte of the refused frame would be seen.
  Bytes raw(64);
  auto n = run(io, read_exact(*pair.recv, raw));
  ASSERT_TRUE(n.has_value());
  raw.resize(*n);
  EXPECT_EQ(raw, (Bytes{0, 0, 0, 2, 0xaa, 0xbb, 0, 0, 0, 0}));  // nothing of the refused frame
}

TEST(WriteFrame, StoppedStreamGivesTheStreamError) {
  asio::io_context io;
  auto pair = make_stream_pair();
  // The receiver stops the stream before anything is written, and its code comes back to the
  // writer in the error.
  pair.recv->stop(3);
  auto r = run(io, write_frame(*pair.send, Bytes{1}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "stream stopped by peer (code 3)");
}

// A record shaped like the wire codec's: one text, decodes anything but 0xFF-led bodies.
struct Note {
  std::string text;
  std::vector<std::uint8_t> encode_to_vec() const { return Bytes(text.begin(), text.end()); }
  static Result<Note> decode(std::span<const std::uint8_t> b) {
    // An empty body is valid and gives an empty text; the check for it also guards the access to
    // b[0].
    if (!b.empty() && b[0] == 0xff) return fail("invalid Note: bad tag");
    return Note{std::string(b.begin(), b.end())};
  }
};

TEST(SendRecvMsg, RoundTripCleanEndAndDecodeError) {
  asio::io_context io;
  auto pair = make_stream_pair({.read_chunk = 2});
  ASSERT_TRUE(run(io, send_msg(*pair.send, Note{"hello"})).has_value());
  // Written as a raw frame to get a body that Note::decode rejects.
  ASSERT_TRUE(run(io, write_frame(*pair.send, Bytes{0xff})).has_value());
  ASSERT_TRUE(pair.send->finish().has_value());

  auto a = run(io, recv_msg<Note>(*pair.recv));
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ((*a)->text, "hello");
  auto b = run(io, recv_msg<Note>(*pair.recv));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().to_string(), "invalid Note: bad tag");
  // A decode error leaves the stream at a frame boundary, so reading can go on and here meets the
  // clean end.
  auto c = run(io, recv_msg<Note>(*pair.recv));
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->has_value());
}

}  // namespace
}  // namespace tervalon::transport
