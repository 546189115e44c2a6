#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tervalon/codec/h264_encoder.h"

namespace tervalon::codec {

// A decoded picture: the Y plane (width * height), then U and V (width/2 * height/2 each),
// rows packed.
struct I420Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;
};

struct DecoderState;

// An OpenH264 decoder for the access units H264Encoder makes: what tests and benchmarks use to
// see the picture a viewer would show.
class H264Decoder {
 public:
  static CodecResult<H264Decoder> create();

  H264Decoder(H264Decoder&&) noexcept;
  H264Decoder& operator=(H264Decoder&&) noexcept;
  ~H264Decoder();

  // Decodes one access unit (Annex B); the picture it completes, or nothing.
  CodecResult<std::optional<I420Picture>> decode(std::span<const std::uint8_t> access_unit);

 private:
  explicit H264Decoder(std::unique_ptr<DecoderState> state);
  std::unique_ptr<DecoderState> state_;
};

}  // namespace tervalon::codec
