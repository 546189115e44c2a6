#include "tervalon/codec/h264_encoder.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

namespace tervalon::codec {

namespace {

std::string describe(int rc) {
  switch (rc) {
    case cmInitParaError:
      return "invalid parameters";
    case cmUnknownReason:
      return "unknown reason";
    case cmMallocMemeError:
      return "out of memory";
    case cmInitExpected:
      return "encoder not initialised";
    case cmUnsupportedData:
      return "unsupported data";
    default:
      return "error";
  }
}

CodecError library_error(const char* call, int rc) {
  return CodecError::encoder(fmt::format("{} failed: {} (code {})", call, describe(rc), rc));
}

bool within_size_limit(std::uint32_t w, std::uint32_t h) {
  return std::max(w, h) <= kMaxLongSide && std::min(w, h) <= kMaxShortSide;
}

}  // namespace

struct EncoderState {
  ISVCEncoder* encoder = nullptr;
  bool created = false;      // InitializeExt succeeded: Uninitialize is owed
  bool initialised = false;  // parameters and options all applied
  std::uint32_t bitrate = 0;
  float max_fps = 0;
  std::uint32_t slices = 1;
  EncoderProfile profile = EncoderProfile::Camera;
  bool rate_control = true;
  bool skip_held = false;  // frame skipping off until a picture goes out
  std::chrono::nanoseconds conversion{0};
  std::vector<std::uint8_t> picture;  // I420: Y, then U, then V
  std::vector<std::uint8_t> scratch;  // packed copy of a padded frame
  SFrameBSInfo info;

  ~EncoderState() {
    if (encoder != nullptr) {
      if (created) encoder->Uninitialize();
      WelsDestroySVCEncoder(encoder);
    }
  }
};

H264Encoder::H264Encoder(std::uint32_t width, std::uint32_t height,
                         std::unique_ptr<EncoderState> state)
    : width_(width), height_(height), state_(std::move(state)) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

CodecResult<H264Encoder> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t bitrate, float max_fps,
                                             std::uint32_t slices, EncoderProfile profile) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return std::unexpected(CodecError::bad_dimensions(width, height));
  }
  auto state = std::make_unique<EncoderState>();
  const int rc = WelsCreateSVCEncoder(&state->encoder);
  if (rc != 0 || state->encoder == nullptr) {
    state->encoder = nullptr;
    return std::unexpected(library_error("WelsCreateSVCEncoder", rc != 0 ? rc : cmUnknownReason));
  }
  state->bitrate = bitrate;
  state->max_fps = max_fps;
  state->slices = std::clamp<std::uint32_t>(slices, 1, kMaxSlices);
  state->profile = profile;
  // A picture over the limit is refused at the first encode; don't reserve memory for it.
  if (within_size_limit(width, height)) {
    state->picture.assign(std::size_t{width} * height * 3 / 2, 0);
  }
  return H264Encoder(width, height, std::move(state));
}

std::chrono::nanoseconds H264Encoder::last_conversion_time() const { return state_->conversion; }

void H264Encoder::force_keyframe() {
  // Before initialisation the next picture is an IDR picture anyway.
  if (state_->initialised) state_->encoder->ForceIntraFrame(true);
}

CodecResult<void> H264Encoder::set_rate_control(bool on) {
  EncoderState& s = *state_;
  if (on == s.rate_control) return {};
  s.rate_control = on;
  // Before initialisation the mode goes in with the other parameters.
  if (!s.initialised) return {};
  int mode = on ? RC_QUALITY_MODE : RC_OFF_MODE;
  if (int rc = s.encoder->SetOption(ENCODER_OPTION_RC_MODE, &mode); rc != 0) {
    return std::unexpected(library_error("SetOption(rate control)", rc));
  }
  // Frame skipping is not tied to the mode: off, it goes too. Back on, the rate control has
  // counted what went out while it was off and would skip the next pictures until that is paid
  // back, so skipping comes back only after the first picture has gone out, coarser.
  bool skip = false;
  if (int rc = s.encoder->SetOption(ENCODER_OPTION_RC_FRAME_SKIP, &skip); rc != 0) {
    return std::unexpected(library_error("SetOption(frame skip)", rc));
  }
  s.skip_held = on;
  return {};
}

namespace {

CodecResult<void> initialise(EncoderState& s, std::uint32_t width, std::uint32_t height) {
  if (!within_size_limit(width, height)) {
    return std::unexpected(CodecError::encoder(
        fmt::format("picture {}x{} too large: Encoder max resolution 3840x2160 horizontal or "
                    "2160x3840 vertical",
                    width, height)));
  }
  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  if (int rc = s.encoder->GetDefaultParams(&p); rc != 0) {
    return std::unexpected(library_error("GetDefaultParams", rc));
  }
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  const int bitrate = static_cast<int>(std::min<std::uint32_t>(s.bitrate, INT32_MAX));
  // The camera profile, not the screen-content one: the screen tools (their motion search over
  // the whole picture) made a new page of small text at 1080p cost 100-180 ms against 15-25 ms,
  // for pictures of much the same size.
  p.iUsageType = s.profile == EncoderProfile::ScreenContent ? SCREEN_CONTENT_REAL_TIME
                                                            : CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.iTargetBitrate = bitrate;
  p.iRCMode = s.rate_control ? RC_QUALITY_MODE : RC_OFF_MODE;
  p.fMaxFrameRate = s.max_fps;
  p.bEnableFrameSkip = s.rate_control;
  p.bEnableDenoise = false;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // One thread per slice; a single slice leaves the choice to the library.
  p.iMultipleThreadIdc = s.slices > 1 ? static_cast<int>(s.slices) : 0;
  p.bEnableSceneChangeDetect = true;
  p.bEnableAdaptiveQuant = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableLongTermReference = false;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.uiIntraPeriod = 0;
  p.iLoopFilterDisableIdc = 0;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.iLtrMarkPeriod = 30;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = w;
  layer.iVideoHeight = h;
  layer.fFrameRate = s.max_fps;
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = bitrate;
  // Say which matrix the conversion used (BT.601, limited range): without it decoders guess by
  // the picture size, and for HD sizes they guess BT.709, which shifts every colour.
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = VF_UNDEF;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_BT709;  // sRGB screens have the BT.709 primaries
  layer.uiTransferCharacteristics = TRC_IEC61966_2_1;
  layer.uiColorMatrix = CM_SMPTE170M;
  if (s.slices > 1) {
    layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    layer.sSliceArgument.uiSliceNum = s.slices;
  } else {
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
  }

  if (int rc = s.encoder->InitializeExt(&p); rc != 0) {
    return std::unexpected(library_error("InitializeExt", rc));
  }
  s.created = true;
  int trace = WELS_LOG_QUIET;
  if (int rc = s.encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0) {
    return std::unexpected(library_error("SetOption(trace level)", rc));
  }
  int format = videoFormatI420;
  if (int rc = s.encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
    return std::unexpected(library_error("SetOption(data format)", rc));
  }
  s.initialised = true;
  return {};
}

}  // namespace

CodecResult<std::optional<EncodedFrame>> H264Encoder::encode(std::span<const std::uint8_t> bgra,
                                                             std::size_t stride) {
  EncoderState& s = *state_;
  // Sizes in 64 bits: stride * (height - 1) overflows 32 bits for large strides.
  const std::uint64_t row = std::uint64_t{width_} * 4;
  std::uint64_t need = 0;
  if (stride < row ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(stride), std::uint64_t{height_} - 1, &need) ||
      __builtin_add_overflow(need, row, &need) || bgra.size() < need) {
    return std::unexpected(CodecError::input_too_small());
  }
  const std::uint8_t* packed = bgra.data();
  if (stride != row) {
    s.scratch.resize(static_cast<std::size_t>(row * height_));
    for (std::uint64_t r = 0; r < height_; ++r) {
      std::memcpy(s.scratch.data() + r * row, bgra.data() + r * stride, static_cast<std::size_t>(row));
    }
    packed = s.scratch.data();
  }

  if (!s.initialised) {
    if (s.created) {
      // A previous attempt stopped half-way; start again from a clean instance state.
      s.encoder->Uninitialize();
      s.created = false;
    }
    if (auto ok = initialise(s, width_, height_); !ok) return std::unexpected(ok.error());
  }
  const auto converting = std::chrono::steady_clock::now();
  bgra_to_i420(packed, width_, height_, s.picture.data());
  s.conversion = std::chrono::steady_clock::now() - converting;

  const std::size_t luma = std::size_t{width_} * height_;
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = static_cast<int>(width_);
  pic.iStride[1] = static_cast<int>(width_ / 2);
  pic.iStride[2] = static_cast<int>(width_ / 2);
  pic.pData[0] = s.picture.data();
  pic.pData[1] = s.picture.data() + luma;
  pic.pData[2] = s.picture.data() + luma + luma / 4;
  pic.iPicWidth = static_cast<int>(width_);
  pic.iPicHeight = static_cast<int>(height_);
  pic.uiTimeStamp = 0;

  std::memset(&s.info, 0, sizeof s.info);
  if (int rc = s.encoder->EncodeFrame(&pic, &s.info); rc != 0) {
    return std::unexpected(library_error("EncodeFrame", rc));
  }
  // A skip decided while the rate control was still on holds for the picture after it is turned
  // off; the library decides it before encoding anything, so asking again costs little.
  if (!s.rate_control && s.info.eFrameType == videoFrameTypeSkip) {
    std::memset(&s.info, 0, sizeof s.info);
    if (int rc = s.encoder->EncodeFrame(&pic, &s.info); rc != 0) {
      return std::unexpected(library_error("EncodeFrame", rc));
    }
  }

  if (s.skip_held && s.info.eFrameType != videoFrameTypeSkip) {
    bool skip = true;
    if (int rc = s.encoder->SetOption(ENCODER_OPTION_RC_FRAME_SKIP, &skip); rc != 0) {
      return std::unexpected(library_error("SetOption(frame skip)", rc));
    }
    s.skip_held = false;
  }
  bool keyframe = false;
  switch (s.info.eFrameType) {
    case videoFrameTypeIDR:
    case videoFrameTypeI:
      keyframe = true;
      break;
    case videoFrameTypeP:
    case videoFrameTypeIPMixed:
      break;
    default:  // skipped by rate control, or nothing produced
      return std::optional<EncodedFrame>();
  }

  EncodedFrame out;
  out.keyframe = keyframe;
  if (s.info.iFrameSizeInBytes > 0) out.data.reserve(static_cast<std::size_t>(s.info.iFrameSizeInBytes));
  for (int l = 0; l < s.info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = s.info.sLayerInfo[l];
    std::size_t bytes = 0;
    for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  if (out.data.empty()) return std::optional<EncodedFrame>();
  return std::optional<EncodedFrame>(std::move(out));
}

}  // namespace tervalon::codec
