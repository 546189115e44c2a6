// Decoding outside input: never crashes, and decode -> encode -> decode is a fixed point.

#include <cstdlib>
#include <cstdint>
#include <span>

#include "tervalon/protocol/peer.h"
#include "tervalon/protocol/rendezvous.h"

namespace {

template <class T>
void round_trip(std::span<const std::uint8_t> input) {
  auto first = T::decode(input);
  if (!first) return;
  auto bytes = first->encode_to_vec();
  // Re-encoding never more than doubles the input: skipped fields, repeats and non-minimal
  // varints only shrink, and the worst growth is a negative enum sent in five bytes, written in ten.
  if (bytes.size() > 2 * input.size()) std::abort();
  auto second = T::decode(bytes);
  if (!second) std::abort();
  // Bytes, not records, are compared: a NaN float is never equal to itself.
  if (second->encode_to_vec() != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  round_trip<tervalon::protocol::Message>(input);
  round_trip<tervalon::protocol::FileHeader>(input);
  round_trip<tervalon::protocol::rendezvous::ClientMessage>(input);
  round_trip<tervalon::protocol::rendezvous::ServerMessage>(input);
  return 0;
}
