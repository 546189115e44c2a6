/*
 * Wraps libopus for mono audio at SAMPLE_RATE: create() makes a codec state, encode() turns
 * samples into one packet, and decode(), conceal() and recover() turn packets or their absence
 * back into samples. The decoder state carries over between calls, so packets must be fed in
 * stream order, with conceal() or recover() called in place of a lost one. libopus error codes
 * become AudioError, except in conceal() and recover(), which return an empty vector on failure.
 */
#include "tervalon/audio/opus.h"

#include <cstdint>

#include <opus/opus.h>

#include "tervalon/audio/frame.h"

namespace tervalon::audio {

namespace {
constexpr int MAX_PACKET = 1500;
constexpr int MAX_DECODED = 5760;  // 120 ms, the longest Opus packet
}  // namespace

void Encoder::Free::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
void Decoder::Free::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

AudioResult<Encoder> Encoder::create(std::int32_t bitrate) {
  int err = OPUS_OK;
  OpusEncoder* raw = opus_encoder_create(SAMPLE_RATE, 1, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || raw == nullptr) return std::unexpected(AudioError::opus(err));
  // enc owns the state from here on, so the error return below destroys it.
  Encoder enc(raw);
  if (int r = opus_encoder_ctl(raw, OPUS_SET_BITRATE(bitrate)); r != OPUS_OK) {
    return std::unexpected(AudioError::opus(r));
  }
  // Loss protection is a refinement; an encoder that refuses it still encodes.
  (void)opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(1));
  (void)opus_encoder_ctl(raw, OPUS_SET_PACKET_LOSS_PERC(5));
  return enc;
}

AudioResult<std::vector<std::uint8_t>> Encoder::encode(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out(MAX_PACKET);
  // Mono makes the sample count the frame size; libopus refuses lengths that are not a valid Opus
  // duration.
  const int n = opus_encode(enc_.get(), samples.data(), static_cast<int>(samples.size()),
                            out.data(), MAX_PACKET);
  if (n < 0) return std::unexpected(AudioError::opus(n));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

AudioResult<Decoder> Decoder::create() {
  int err = OPUS_OK;
  OpusDecoder* raw = opus_decoder_create(SAMPLE_RATE, 1, &err);
  if (err != OPUS_OK || raw == nullptr) return std::unexpected(AudioError::opus(err));
  return Decoder(raw);
}

AudioResult<std::vector<std::int16_t>> Decoder::decode(std::span<const std::uint8_t> packet) {
  // libopus takes a zero length as a lost packet and would make up audio; conceal() is the call
  // for that.
  if (packet.empty()) return std::unexpected(AudioError::opus(OPUS_INVALID_PACKET));
  if (packet.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(AudioError::opus(OPUS_INVALID_PACKET));
  }
  std::vector<std::int16_t> out(MAX_DECODED);
  const int n = opus_decode(dec_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                            out.data(), MAX_DECODED, 0);
  if (n < 0) return std::unexpected(AudioError::opus(n));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<std::int16_t> Decoder::conceal() {
  std::vector<std::int16_t> out(FRAME_SAMPLES);
  const int n = opus_decode(dec_.get(), nullptr, 0, out.data(), FRAME_SAMPLES, 0);
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Asks the decoder for the redundant copy of the lost frame that next_packet may carry; libopus
// conceals if there is none. Call it before decode() on the same packet, which still has to be
// decoded for its own audio.
std::vector<std::int16_t> Decoder::recover(std::span<const std::uint8_t> next_packet) {
  if (next_packet.empty() || next_packet.size() > static_cast<std::size_t>(INT32_MAX)) {
    return conceal();
  }
  std::vector<std::int16_t> out(FRAME_SAMPLES);
  const int n = opus_decode(dec_.get(), next_packet.data(),
                            static_cast<opus_int32>(next_packet.size()), out.data(),
                            FRAME_SAMPLES, 1);
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace tervalon::audio
