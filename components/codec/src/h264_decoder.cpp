/*
 * Wraps an OpenH264 decoder that turns one access unit at a time into a tightly packed I420
 * picture. Creation makes the library object and then initialises it, and the state struct records
 * how far that got so that its destructor undoes just those steps. Decoding keeps its reference
 * pictures inside the library object, so units must be passed in stream order.
 */
#include "tervalon/codec/h264_decoder.h"

#include <wels/codec_api.h>

#include <cstring>

namespace tervalon::codec {

struct DecoderState {
  ISVCDecoder* decoder = nullptr;
  bool initialised = false;

  ~DecoderState() {
    if (decoder == nullptr) return;
    if (initialised) decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
  }
};

// The moves and destructor are defined here because deleting the state needs DecoderState to be
// complete.
H264Decoder::H264Decoder(std::unique_ptr<DecoderState> state) : state_(std::move(state)) {}
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;
H264Decoder::~H264Decoder() = default;

CodecResult<H264Decoder> H264Decoder::create() {
  auto state = std::make_unique<DecoderState>();
  if (WelsCreateDecoder(&state->decoder) != 0 || state->decoder == nullptr) {
    // With the pointer null, the destructor has nothing to release.
    state->decoder = nullptr;
    return std::unexpected(CodecError::encoder("WelsCreateDecoder failed"));
  }
  SDecodingParam p;
  std::memset(&p, 0, sizeof p);
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  // A damaged stream is an error to report, not something to paper over.
  p.eEcActiveIdc = ERROR_CON_DISABLE;
  // On failure the state is destroyed with initialised still false, so the decoder is destroyed
  // without Uninitialize.
  if (long rc = state->decoder->Initialize(&p); rc != 0) {
    return std::unexpected(CodecError::encoder(fmt::format("decoder Initialize failed (code {})", rc)));
  }
  state->initialised = true;
  int trace = WELS_LOG_QUIET;
  state->decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
  return H264Decoder(std::move(state));
}

CodecResult<std::optional<I420Picture>> H264Decoder::decode(std::span<const std::uint8_t> au) {
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof info);
  const DECODING_STATE rc = state_->decoder->DecodeFrameNoDelay(
      au.data(), static_cast<int>(au.size()), planes, &info);
  if (rc != dsErrorFree) {
    return std::unexpected(CodecError::encoder(fmt::format("DecodeFrameNoDelay failed (state {:#x})", static_cast<int>(rc))));
  }
  // Not an error: a unit with only parameter sets, for example, completes no picture.
  if (info.iBufferStatus != 1) return std::optional<I420Picture>();
  I420Picture pic;
  pic.width = static_cast<std::uint32_t>(info.UsrData.sSystemBuffer.iWidth);
  pic.height = static_cast<std::uint32_t>(info.UsrData.sSystemBuffer.iHeight);
  const std::size_t w = pic.width, h = pic.height;
  pic.data.resize(w * h * 3 / 2);
  std::uint8_t* out = pic.data.data();
  // The planes are the library's memory and their rows may be padded, so rows are copied one by
  // one. A 6x4 picture fills 36 bytes: 24 of Y, then 6 each of U and V, which share the second
  // stride.
  for (int plane = 0; plane < 3; ++plane) {
    const std::size_t pw = plane == 0 ? w : w / 2;
    const std::size_t ph = plane == 0 ? h : h / 2;
    const int stride = info.UsrData.sSystemBuffer.iStride[plane == 0 ? 0 : 1];
    for (std::size_t y = 0; y < ph; ++y, out += pw) std::memcpy(out, planes[plane] + y * stride, pw);
  }
  return std::optional<I420Picture>(std::move(pic));
}

}  // namespace tervalon::codec
