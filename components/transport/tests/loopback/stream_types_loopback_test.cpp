// Typed unidirectional streams and video packets over real QUIC on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>

#include "quic_fixture.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/stream_types.h"

namespace tervalon::transport::testing {
namespace {

// Three one-way streams of different types go from the host to the controller, and the acceptor
// must sort them by type. An unknown type costs one error and does not stop later accepts.
TEST(StreamTypesLoopback, ClassifiesStreamsAndCarriesVideo) {
  asio::io_context io;
  auto host_ep = make_endpoint(io);
  auto controller_ep = make_endpoint(io);
  std::vector<std::string> kinds;
  std::vector<VideoPacket> received;
  std::string after_close;
  // The first packet is far larger than a QUIC packet and must be put together again. The second
  // has no data and must still arrive as a packet, not as the end of the stream.
  const std::vector<VideoPacket> sent = {{true, 1, 1920, 1080, pattern(200000)}, {false, 2, 1920, 1080, {}}};

  run_for(io, [&]() -> Task<void> {
    auto pair = co_await connect_pair(controller_ep, host_ep);  // the host dials here
    auto& host = *pair.client;
    auto& controller = *pair.server;

    auto video = co_await VideoSender::open(host);
    CO_ASSERT(video.has_value());
    for (const auto& p : sent) CO_ASSERT((co_await video->send(p)).has_value());
    // Without the finish the packet loop below would wait forever for a third packet.
    CO_ASSERT(video->stream().finish().has_value());
    auto file = co_await open_file_stream(host);
    CO_ASSERT(file.has_value());
    CO_ASSERT((co_await write_frame(**file, pattern(10))).has_value());
    auto odd = co_await host.open_uni();
    CO_ASSERT(odd.has_value());
    // 'X' is 88 in ASCII, the number in the expected error.
    std::vector<std::uint8_t> x{'X'};
    CO_ASSERT((co_await (*odd)->write_all(x)).has_value());

    StreamAcceptor acceptor(controller);
    for (int i = 0; i < 3; ++i) {
      auto r = co_await acceptor.accept_stream();
      if (!r) {
        kinds.push_back("error: " + r.error().to_string());
        continue;
      }
      CO_ASSERT(r->has_value());
      if ((*r)->kind == UniStream::Kind::File) {
        kinds.push_back("file");
        continue;
      }
      kinds.push_back("video");
      for (;;) {
        auto p = co_await read_video_packet(*(*r)->stream);
        CO_ASSERT(p.has_value());
        // A success without a packet marks the stream's end.
        if (!*p) break;
        received.push_back(std::move(**p));
      }
    }
    host.close(0, "bye");
    auto end = co_await acceptor.accept_stream();
    // After the close the acceptor gives a success with no stream, which becomes "nothing".
    after_close = !end ? "error" : (*end ? "stream" : "nothing");
  }());
  // Separate QUIC streams have no order among themselves, so the kinds are sorted before they are
  // compared.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"error: unknown stream type 88", "file", "video"}));
  EXPECT_EQ(received, sent);
  EXPECT_EQ(after_close, "nothing");
}

}  // namespace
}  // namespace tervalon::transport::testing
