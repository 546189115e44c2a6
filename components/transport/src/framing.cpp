#include "tervalon/base/bytes.h"
#include "tervalon/transport/framing.h"

#include <algorithm>
#include <array>

namespace tervalon::transport {
namespace {

// First step of a body's buffer; each later step doubles what has arrived, so a large frame
// costs a logarithmic number of reallocations and never more than twice what the peer sent.
constexpr std::size_t kFirstChunk = 64 * 1024;

Error ended_early() { return Error("stream ended inside a frame"); }

}  // namespace

Task<Status> write_frame(SendStream& stream, std::span<const std::uint8_t> body) {
  if (body.size() > kMaxFrameSize) co_return fail("frame too large: {} bytes", body.size());
  std::array<std::uint8_t, 4> length{};
  bytes::store_be(length.data(), static_cast<std::uint32_t>(body.size()));
  co_return co_await write_whole(stream, length, body);
}

Task<Status> write_whole(SendStream& stream, std::span<const std::uint8_t> head,
                         std::span<const std::uint8_t> tail) {
  // write_all resets by itself when it is cut off half-way; what it cannot see is a cut between
  // the two calls, which would leave a bare head on the stream.
  auto r = co_await stream.write_all(head);
  if (!r) co_return r;
  if (tail.empty()) co_return Status{};
  r = co_await stream.write_all(tail);
  if (!r) stream.reset(0);
  co_return r;
}

Task<Result<std::optional<std::vector<std::uint8_t>>>> read_frame(RecvStream& stream, std::size_t max) {
  std::array<std::uint8_t, 4> length{};
  auto got = co_await read_exact(stream, length);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (*got == 0) co_return std::optional<std::vector<std::uint8_t>>{};
  if (*got < length.size()) co_return std::unexpected(ended_early());
  const std::size_t n = bytes::load_be<std::uint32_t>(length.data());
  if (n > std::min(max, kMaxFrameSize)) co_return fail("frame too large: {} bytes", n);

  std::vector<std::uint8_t> body;
  while (body.size() < n) {
    std::size_t have = body.size();
    std::size_t step = std::min(n - have, std::max(have, kFirstChunk));
    body.resize(have + step);
    auto r = co_await read_exact(stream, std::span<std::uint8_t>(body).subspan(have, step));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r < step) co_return std::unexpected(ended_early());
  }
  co_return std::optional<std::vector<std::uint8_t>>(std::move(body));
}

}  // namespace tervalon::transport
