// Recordings made from real H.264 (OpenH264) and Opus (libopus) must open cleanly in mkvmerge
// and decode without error in ffmpeg, two independent Matroska readers.
#include <gtest/gtest.h>

#include <unistd.h>
#include <wels/codec_api.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>

#include "tervalon/audio/frame.h"
#include "tervalon/audio/opus.h"
#include "tervalon/record/recorder.h"

namespace tervalon::record {
namespace {

namespace fs = std::filesystem;

// A real H.264 stream of a moving picture, one Annex B access unit per frame.
class H264Source {
 public:
  // Sets up the encoder and the picture buffers. Checks use EXPECT because gtest's ASSERT macros
  // return from the function, which a constructor does not allow.
  H264Source(int width, int height) : width_(width), height_(height) {
    EXPECT_EQ(WelsCreateSVCEncoder(&enc_), 0);
    // The settings the session's screen encoder uses.
    SEncParamExt p{};
    // Fills the whole structure, so it has to run before the assignments that override single
    // fields.
    enc_->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = width;
    p.iPicHeight = height;
    p.iTargetBitrate = 400'000;
    p.iRCMode = RC_QUALITY_MODE;
    p.fMaxFrameRate = 30.0f;
    // Lets the encoder drop pictures, which is why next() returns an optional.
    p.bEnableFrameSkip = true;
    p.bEnableDenoise = false;
    // Keeps the SPS and PPS ids the same across key frames. The file stores these sets once in its
    // track header, and the slices refer to them by id.
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableSceneChangeDetect = true;
    p.bEnableAdaptiveQuant = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableLongTermReference = false;
    // No periodic key frames; a test that wants one later asks for it with force_key.
    p.uiIntraPeriod = 0;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.sSpatialLayers[0].iVideoWidth = width;
    p.sSpatialLayers[0].iVideoHeight = height;
    p.sSpatialLayers[0].fFrameRate = 30.0f;
    p.sSpatialLayers[0].iSpatialBitrate = p.sSpatialLayers[0].iMaxSpatialBitrate = 400'000;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceNum = 1;
    EXPECT_EQ(enc_->InitializeExt(&p), 0);
    int quiet = WELS_LOG_QUIET;
    enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    int format = videoFormatI420;
    enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    y_.resize(static_cast<std::size_t>(width * height));
    // In I420 each chroma plane has a quarter of the luma samples: 160x120 gives 19,200 luma and
    // 4,800 chroma. The value 128 is neutral, so the picture is grey.
    uv_.assign(static_cast<std::size_t>(width * height / 4), 128);
  }
  ~H264Source() {
    // The encoder must be uninitialized before it is destroyed.
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }

  // The next frame, or nothing when the encoder skipped it.
  std::optional<VideoFrame> next(std::uint64_t ms, bool force_key = false) {
    // Draws a diagonal gradient that moves by 5 levels per call, so successive pictures differ and
    // the encoder has real changes to code.
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        y_[static_cast<std::size_t>(y * width_ + x)] =
            static_cast<std::uint8_t>((x * 2 + y + 5 * index_) & 0xFF);
      }
    }
    ++index_;
    // Applies to the next encoded picture, so it has to come before EncodeFrame.
    if (force_key) enc_->ForceIntraFrame(true);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = width_;
    pic.iPicHeight = height_;
    pic.iStride[0] = width_;
    pic.iStride[1] = pic.iStride[2] = width_ / 2;
    pic.pData[0] = y_.data();
    pic.pData[1] = uv_.data();
    // Both chroma planes share one buffer, since both are the same constant grey.
    pic.pData[2] = uv_.data();
    pic.uiTimeStamp = static_cast<long long>(ms);
    SFrameBSInfo info{};
    EXPECT_EQ(enc_->EncodeFrame(&pic, &info), 0);
    // A skipped picture has no data; callers neither write nor count it.
    if (info.eFrameType == videoFrameTypeSkip) return std::nullopt;
    VideoFrame f;
    f.keyframe = info.eFrameType == videoFrameTypeIDR;
    f.timestamp_us = ms * 1000;
    f.width = static_cast<std::uint16_t>(width_);
    f.height = static_cast<std::uint16_t>(height_);
    // An access unit may span several layers, with the parameter sets in a layer of their own
    // ahead of the slices. All layers are joined, otherwise a key frame would lose its SPS and
    // PPS. The NAL lengths include the start codes and the units lie back to back, so their sum is
    // the layer's size.
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      std::size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      f.data.insert(f.data.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return f;
  }

 private:
  ISVCEncoder* enc_ = nullptr;
  int width_, height_;
  int index_ = 0;
  std::vector<std::uint8_t> y_, uv_;
};

// Encodes packet number n of a 440 Hz tone. Time is computed from the absolute sample position, so
// the sine continues smoothly from one packet to the next.
std::vector<std::uint8_t> opus_frame(audio::Encoder& enc, std::size_t n) {
  std::vector<std::int16_t> pcm(audio::FRAME_SAMPLES);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(n * audio::FRAME_SAMPLES + i) / audio::SAMPLE_RATE;
    pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
  }
  auto packet = enc.encode(pcm);
  EXPECT_TRUE(packet);
  return *packet;
}

struct Run {
  int status;
  std::string output;
};

// Wraps a path in single quotes for the shell, as the file names contain spaces. A quote inside
// closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command and collects its output. The status stays -1 if the pipe cannot be opened;
// otherwise it is the raw wait status, where 0 means a normal exit with code 0.
Run run(const std::string& command) {
  Run r{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  // Called only after reading to the end, so the command cannot block on a full pipe while it is
  // being waited for.
  r.status = ::pclose(pipe);
  return r;
}

// mkvmerge's view of a file, one line per fact.
std::string mkvmerge_summary(const fs::path& file) {
  // Properties a track lacks print as empty strings, which explains the doubled and trailing
  // spaces in the expected summaries.
  const std::string script =
      "import json,sys\n"
      "d=json.load(sys.stdin)\n"
      "c=d['container']\n"
      "print('recognized', c['recognized'], 'supported', c['supported'])\n"
      "print('duration', c['properties'].get('duration'))\n"
      "for t in d['tracks']:\n"
      "  p=t['properties']\n"
      "  print(t['type'], t['codec'], p.get('codec_id'), p.get('pixel_dimensions', ''), "
      "p.get('audio_sampling_frequency', ''), p.get('audio_channels', ''))\n"
      "print('errors', d.get('errors'), 'warnings', d.get('warnings'))\n";
  // The script reaches python3 as an argument through a here-document, leaving standard input free
  // for mkvmerge's JSON. The quoted PY marker stops the shell from expanding anything in the
  // script.
  const auto r = run("mkvmerge -J " + quoted(file) + " | /usr/bin/python3 -c \"$(cat <<'PY'\n" +
                     script + "PY\n)\"");
  // This is python3's status, the last command in the pipeline. It is nonzero when the input is
  // not valid JSON or a required key is absent.
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

// At this log level ffmpeg prints only errors, so empty output means a complete decode without
// complaint. ffprobe then decodes again to count frames per stream, with video expected first, for
// example "h264,30" and "opus,49".
void expect_decodes(const fs::path& file, int video_frames, int audio_frames) {
  const auto decoded = run("ffmpeg -nostdin -v error -i " + quoted(file) + " -f null -");
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  EXPECT_EQ(decoded.output, "") << file;
  const auto counted = run("ffprobe -v error -count_frames -show_entries "
                           "stream=codec_name,nb_read_frames -of csv=p=0 " + quoted(file));
  EXPECT_EQ(counted.status, 0) << counted.output;
  EXPECT_EQ(counted.output, "h264," + std::to_string(video_frames) + "\nopus," +
                                std::to_string(audio_frames) + "\n");
}

class OracleTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart. The folder is only cleared here, not
  // created; the recorder has to create it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tervalon-oracle-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(OracleTest, RecordingOpensAndDecodesWithBothTracks) {
  H264Source video(160, 120);
  auto opus = audio::Encoder::create(48'000);
  ASSERT_TRUE(opus);
  const fs::path path = dir_ / "Tervalon Bob 2026-01-02 03-04-05.mkv";
  RecordingWriter writer(path);
  int video_frames = 0;
  std::size_t audio_frames = 0;
  // One second at 30 frames per second, a fresh key frame half-way; audio every 20 ms.
  for (int i = 0; i < 30; ++i) {
    const std::uint64_t ms = static_cast<std::uint64_t>(i) * 1000 / 30;
    // Catches audio up to the picture's time before the picture is written. At 33 ms this adds the
    // packet for 20 ms; at 66 ms it adds those for 40 and 60 ms.
    while (audio_frames * 20 <= ms) {
      ASSERT_TRUE(writer.audio(opus_frame(*opus, audio_frames), audio_frames * 20));
      ++audio_frames;
    }
    auto frame = video.next(ms, i == 15);
    if (!frame) continue;
    if (i == 0 || i == 15) {
      EXPECT_TRUE(frame->keyframe) << i;
    }
    ASSERT_TRUE(writer.video(*frame, ms));
    ++video_frames;
  }
  // The loop above ends at 966 ms with 49 packets. This adds the one at 980 ms, which ends at
  // 1,000 ms and gives the duration expected below, in nanoseconds.
  while (audio_frames < 50) {
    ASSERT_TRUE(writer.audio(opus_frame(*opus, audio_frames), audio_frames * 20));
    ++audio_frames;
  }
  auto done = std::move(writer).finish();
  ASSERT_TRUE(done) << done.error().to_string();
  ASSERT_EQ(**done, path);

  EXPECT_EQ(mkvmerge_summary(path),
            "recognized True supported True\n"
            "duration 1000000000\n"
            "video AVC/H.264/MPEG-4p10 V_MPEG4/ISO/AVC 160x120  \n"
            "audio Opus A_OPUS  48000 1\n"
            "errors [] warnings []\n");
  // The audio frame at 0 ms came before the key frame that opened the file.
  expect_decodes(path, video_frames, 49);
}

TEST_F(OracleTest, PictureSizeChangeContinuesInAPartFile) {
  auto opus = audio::Encoder::create(48'000);
  ASSERT_TRUE(opus);
  const fs::path path = dir_ / "Tervalon Bob 2026-01-02 03-04-05.mkv";
  RecordingWriter writer(path);
  std::uint64_t ms = 0;
  std::size_t audio_n = 0;
  int frames[2] = {0, 0};
  const std::pair<int, int> sizes[2] = {{160, 120}, {192, 144}};
  for (int part = 0; part < 2; ++part) {
    // A new encoder starts with a key frame, which is what lets the writer switch files at the new
    // size.
    H264Source video(sizes[part].first, sizes[part].second);
    // The clock is not reset between sizes, so the second part starts at 480 ms.
    for (int i = 0; i < 12; ++i, ms += 40) {
      auto frame = video.next(ms);
      // Runs before the check for a skipped picture, so audio keeps pace even when there is no
      // video to write.
      while (audio_n * 20 <= ms) {
        ASSERT_TRUE(writer.audio(opus_frame(*opus, audio_n), audio_n * 20));
        ++audio_n;
      }
      if (!frame) continue;
      ASSERT_TRUE(writer.video(*frame, ms));
      ++frames[part];
    }
    EXPECT_EQ(writer.part(), static_cast<unsigned>(part + 1));
  }
  auto done = std::move(writer).finish();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(**done, path);  // the first file names the recording

  const fs::path second = dir_ / "Tervalon Bob 2026-01-02 03-04-05 (part 2).mkv";
  ASSERT_TRUE(fs::exists(second));
  // Part one holds video 0..440 ms and audio 20..480 ms (the audio at 480 ms arrived before
  // the key frame of the new size); part two video 480..920 ms and audio 500..920 ms.
  EXPECT_EQ(mkvmerge_summary(path),
            "recognized True supported True\n"
            "duration 500000000\n"
            "video AVC/H.264/MPEG-4p10 V_MPEG4/ISO/AVC 160x120  \n"
            "audio Opus A_OPUS  48000 1\n"
            "errors [] warnings []\n");
  // Times in the second file still count from the start of the whole recording. Its duration is
  // therefore 920 + 20 = 940 ms, not the length of the part alone.
  EXPECT_EQ(mkvmerge_summary(second),
            "recognized True supported True\n"
            "duration 940000000\n"
            "video AVC/H.264/MPEG-4p10 V_MPEG4/ISO/AVC 192x144  \n"
            "audio Opus A_OPUS  48000 1\n"
            "errors [] warnings []\n");
  // Audio packets from 20 to 480 ms make 24, and those from 500 to 920 ms make 22.
  expect_decodes(path, frames[0], 24);
  expect_decodes(second, frames[1], 22);
}

}  // namespace
}  // namespace tervalon::record
