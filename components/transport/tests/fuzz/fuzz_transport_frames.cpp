// Peer bytes on a stream: frames split at any read size, video packets and key-exchange
// messages. Never crashes; what a frame gives back is exactly what the stream carried.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "tervalon/transport/auth.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/stream_types.h"

namespace {

using namespace tervalon;
using namespace tervalon::transport;

class BufferStream final : public RecvStream {
 public:
  BufferStream(std::span<const std::uint8_t> data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    std::size_t n = std::min({out.size(), data_.size() - at_, chunk_});
    std::memcpy(out.data(), data_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  void stop(std::uint64_t) override {}
  std::size_t position() const { return at_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

Task<void> read_all(std::span<const std::uint8_t> data, std::size_t chunk) {
  BufferStream stream(data, chunk);
  for (;;) {
    std::size_t start = stream.position();
    auto body = co_await read_frame(stream);
    if (!body || !*body) co_return;
    // A frame body is the stream's bytes after the 4-byte length, unchanged.
    // An empty body has no bytes to compare (and memcmp no null pointer).
    if ((*body)->size() != stream.position() - start - 4 ||
        (!(*body)->empty() && std::memcmp((*body)->data(), data.data() + start + 4, (*body)->size()) != 0))
      std::abort();
    auto packet = VideoPacket::from_bytes(**body);
    if (packet && packet->to_bytes().size() != (*body)->size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = data[0] == 0 ? 1 : data[0];
  std::span<const std::uint8_t> input(data + 1, size - 1);
  asio::io_context io;
  asio::co_spawn(io, read_all(input, chunk), asio::detached);
  io.run();
  if (input.size() == auth::kSpakeMessageSize) {
    auto r = auth::start(std::span<const std::uint8_t>(data, 1)).finish(input);
    (void)r;
  }
  return 0;
}
