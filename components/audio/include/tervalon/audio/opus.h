#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tervalon/audio/error.h"

struct OpusEncoder;
struct OpusDecoder;

namespace tervalon::audio {

// One libopus encoder, 48 kHz mono, VOIP application, in-band FEC on, 5 % expected loss.
// Used by one owner at a time.
class Encoder {
 public:
  static AudioResult<Encoder> create(std::int32_t bitrate);

  // One frame (960 samples) to one Opus packet of at most 1500 bytes.
  AudioResult<std::vector<std::uint8_t>> encode(std::span<const std::int16_t> samples);

 private:
  struct Free {
    void operator()(OpusEncoder* e) const;
  };
  explicit Encoder(OpusEncoder* e) : enc_(e) {}
  std::unique_ptr<OpusEncoder, Free> enc_;
};

// One libopus decoder, 48 kHz mono.
class Decoder {
 public:
  static AudioResult<Decoder> create();

  // Decodes one packet (up to 120 ms) and returns every sample it held. An empty packet is
  // refused: libopus would read it as a loss and invent up to 120 ms of sound.
  AudioResult<std::vector<std::int16_t>> decode(std::span<const std::uint8_t> packet);

  // 960 samples of loss concealment for one missing frame; empty if the decoder fails.
  std::vector<std::int16_t> conceal();

  // 960 samples of the frame before `next_packet`, rebuilt from the in-band FEC data that
  // `next_packet` carries (concealment when it carries none); empty if the decoder fails.
  std::vector<std::int16_t> recover(std::span<const std::uint8_t> next_packet);

 private:
  struct Free {
    void operator()(OpusDecoder* d) const;
  };
  explicit Decoder(OpusDecoder* d) : dec_(d) {}
  std::unique_ptr<OpusDecoder, Free> dec_;
};

}  // namespace tervalon::audio
