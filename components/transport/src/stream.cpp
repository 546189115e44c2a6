/*
 * Fills a buffer from a receive stream and turns a connection's close cause into message text.
 */
#include "tervalon/transport/stream.h"

#include <fmt/format.h>

namespace tervalon::transport {

// Success may still be short, so callers compare the count with out.size(): of 4 bytes wanted, 0
// means the stream ended before them and 2 that it broke off inside.
Task<Result<std::size_t>> read_exact(RecvStream& stream, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await stream.read_some(out.subspan(got));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;  // clean end
    got += *n;
  }
  co_return got;
}

std::string CloseCause::to_string() const {
  switch (kind) {
    case Kind::PeerClosed:
      return reason.empty() ? fmt::format("closed by peer (code {})", code)
                            : fmt::format("closed by peer (code {}): {}", code, reason);
    case Kind::LocalClosed:
      return "closed locally";
    case Kind::TimedOut:
      return "connection timed out";
    case Kind::TransportError:
      return reason.empty() ? "connection lost" : fmt::format("connection lost: {}", reason);
  }
  return "connection lost";
}

}  // namespace tervalon::transport
