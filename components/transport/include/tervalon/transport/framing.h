#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/transport/stream.h"

// Length-prefixed frames: 4 bytes of body length (big-endian), then the body. A stream carries
// frames of one record type, fixed by its role. Time limits are the callers' business.
namespace tervalon::transport {

// Largest body either side accepts.
inline constexpr std::size_t kMaxFrameSize = 16 * 1024 * 1024;
// Largest body accepted from a peer that has not signed in yet: a sign-in's messages are well
// below 1 KiB, a Hello at its limits included.
inline constexpr std::size_t kMaxSignInFrame = 4 * 1024;

// Writes one frame. A body above kMaxFrameSize is refused before anything is written, since the
// peer would refuse it and the stream would be lost anyway. A write that fails or is cancelled
// once part of the frame is queued resets the stream (code 0): the peer then sees a reset, never
// a frame that ends early.
Task<Status> write_frame(SendStream& stream, std::span<const std::uint8_t> body);

// `head` then `tail` as one unit (a frame's length and body, say), without joining them: once
// any of it is queued, a failure or cancellation resets the stream.
Task<Status> write_whole(SendStream& stream, std::span<const std::uint8_t> head,
                         std::span<const std::uint8_t> tail);

// Reads one frame's body; nothing when the stream ended cleanly before a frame. The buffer grows
// as bytes arrive, so a length announced by the peer costs nothing until the body comes. A
// length above `max` is refused before any of the body is read.
Task<Result<std::optional<std::vector<std::uint8_t>>>> read_frame(RecvStream& stream,
                                                                 std::size_t max = kMaxFrameSize);

// A record of the wire codec: encodes itself and decodes from a body.
template <class T>
concept WireRecord = requires(const T& record, std::span<const std::uint8_t> body) {
  { record.encode_to_vec() } -> std::convertible_to<std::vector<std::uint8_t>>;
  { T::decode(body) } -> std::same_as<Result<T>>;
};

template <WireRecord T>
Task<Status> send_msg(SendStream& stream, const T& record) {
  auto body = record.encode_to_vec();
  co_return co_await write_frame(stream, body);
}

// The decoded record; nothing at a clean end before a frame.
template <WireRecord T>
Task<Result<std::optional<T>>> recv_msg(RecvStream& stream, std::size_t max = kMaxFrameSize) {
  auto body = co_await read_frame(stream, max);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (!*body) co_return std::optional<T>{};
  auto record = T::decode(std::span<const std::uint8_t>(**body));
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return std::optional<T>(std::move(*record));
}

}  // namespace tervalon::transport
