/*
 * Exercises the BGRA to I420 conversion and the H.264 encoder built on it, from error texts and
 * size limits to rate control and row padding. The conversion tests compare plane bytes with
 * worked values and with the scalar routine. The round-trip and colour tests write encoded access
 * units to a temporary folder and run ffprobe or ffmpeg on them through the shell, so those two
 * tools must be on the path. An encode result has two layers: the outer one holds an error, and
 * the inner one is empty when the encoder skipped the picture.
 */
#include "tervalon/codec/h264_encoder.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tervalon/capture/test_pattern.h"

namespace tervalon::codec {
namespace {

using capture::Frame;
using capture::TestPattern;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The texts are compared whole, through to_string and once through fmt, so a changed word or a
// formatter that prints something else fails here.
TEST(CodecError, FixedTexts) {
  EXPECT_EQ(CodecError::bad_dimensions(1920, 1081).to_string(),
            "frame dimensions must be even and non-zero, got 1920x1081");
  EXPECT_EQ(CodecError::input_too_small().to_string(), "input buffer too small");
  EXPECT_EQ(CodecError::encoder("EncodeFrame failed").to_string(), "openh264: EncodeFrame failed");
  EXPECT_EQ(fmt::format("{}", CodecError::input_too_small()), "input buffer too small");
}

TEST(H264Encoder, RefusesOddOrZeroDimensionsWithBothNumbers) {
  // An odd height, an odd width and a zero width are tried on their own, then both sides zero. 2x1
  // shows that an even width does not excuse an odd height, and 2x2 below is the smallest size
  // accepted.
  struct Case {
    std::uint32_t w, h;
  } cases[] = {{1920, 1081}, {0, 1080}, {1921, 1080}, {0, 0}, {2, 1}};
  for (const Case& c : cases) {
    auto e = H264Encoder::create(c.w, c.h, 4'000'000, 30.0f);
    ASSERT_FALSE(e) << c.w << "x" << c.h;
    EXPECT_EQ(e.error().kind(), CodecError::Kind::BadDimensions);
    EXPECT_EQ(e.error().to_string(), fmt::format("frame dimensions must be even and non-zero, got {}x{}",
                                                 c.w, c.h));
  }
  EXPECT_TRUE(H264Encoder::create(2, 2, 4'000'000, 30.0f));
}

TEST(H264Encoder, SizeLimitIsCheckedAtTheFirstEncode) {
  auto tall = H264Encoder::create(2560, 4552, 8'000'000, 30.0f);
  ASSERT_TRUE(tall);  // created; refused when the parameters are applied
  // The picture has the size the encoder was created for, so the refusal comes from the size limit
  // and not from a short buffer.
  Frame f = TestPattern::render(2560, 4552, 0.0f);
  auto r = tall->encode(f.data, f.stride);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CodecError::Kind::Encoder);
  EXPECT_THAT(r.error().to_string(), StartsWith("openh264: "));
  EXPECT_THAT(r.error().to_string(),
              HasSubstr("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"));

  // Both orientations sit exactly on the limit named in the error text, which shows that the limit
  // is inclusive and that width and height may swap roles.
  for (auto [w, h] : {std::pair{3840u, 2160u}, {2160u, 3840u}}) {
    auto e = H264Encoder::create(w, h, 8'000'000, 30.0f);
    ASSERT_TRUE(e);
    Frame p = TestPattern::render(w, h, 0.5f);
    auto out = e->encode(p.data, p.stride);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_TRUE(*out);
    EXPECT_TRUE((*out)->keyframe);
  }
}

TEST(H264Encoder, InputMustCoverEveryRowItReads) {
  auto e = H264Encoder::create(64, 32, 1'500'000, 30.0f);
  ASSERT_TRUE(e);
  const std::size_t stride = 64 * 4 + 64;
  // 256 bytes for the last row plus 31 strides of 320 make 10176 bytes.
  const std::size_t need = 64 * 4 + stride * 31;  // the last row needs no padding after it
  std::vector<std::uint8_t> buf(need, 0x80);
  // 10175 bytes, one short of the need, are refused.
  EXPECT_EQ(e->encode(std::span(buf).first(need - 1), stride).error(), CodecError::input_too_small());
  // A stride of 255 is one byte less than a row of 64 pixels, so rows would overlap however long
  // the buffer is.
  EXPECT_EQ(e->encode(buf, 64 * 4 - 1).error(), CodecError::input_too_small());
  // A stride so large that stride * (height - 1) wraps 64 bits is refused, not wrapped.
  EXPECT_EQ(e->encode(buf, SIZE_MAX / 4).error(), CodecError::input_too_small());
  // The same encoder then accepts exactly the needed bytes, so the refused calls before it must
  // leave it usable.
  auto ok = e->encode(buf, stride);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(*ok);
}

// ---- conversion ----

std::vector<std::uint8_t> i420_of(const std::vector<std::array<std::uint8_t, 3>>& rgb, std::uint32_t w,
                                  std::uint32_t h) {
  // Colours are given as red, green, blue and laid out here as blue, green, red, alpha, the order
  // the converter reads.
  std::vector<std::uint8_t> bgra;
  for (auto [r, g, b] : rgb) bgra.insert(bgra.end(), {b, g, r, 255});
  // The planes lie back to back: w*h bytes of Y, then w*h/4 of U and as many of V, so 4x2 gives 8
  // + 2 + 2 bytes. The fill of 0xEE (238) equals none of the values the colour tests expect, so a
  // byte left unwritten shows up.
  std::vector<std::uint8_t> out(w * h * 3 / 2, 0xEE);
  bgra_to_i420(bgra.data(), w, h, out.data());
  return out;
}

TEST(Conversion, KnownColoursOfBt601LimitedRange) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 3> rgb;
    int y, u, v;
  } cases[] = {
      {"white", {255, 255, 255}, 235, 128, 128},
      {"black", {0, 0, 0}, 16, 128, 128},
      {"red", {255, 0, 0}, 81, 90, 239},     // U: -9690 >> 8 is -38 (floor), not -37
      {"green", {0, 255, 0}, 144, 54, 34},
      {"blue", {0, 0, 255}, 40, 239, 110},
  };
  // 34 wide: 32 columns take the vector path, the last 2 the scalar one.
  constexpr std::uint32_t w = 34, h = 4;
  for (const Case& c : cases) {
    // A picture of one colour must give one value throughout each plane. For 34x4 that is 136
    // bytes of Y, then 34 of U and 34 of V.
    auto out = i420_of(std::vector(w * h, c.rgb), w, h);
    // The bytes are widened to int so that a failure prints plain numbers.
    EXPECT_THAT(std::vector<int>(out.begin(), out.begin() + w * h), ::testing::Each(c.y)) << c.name;
    EXPECT_THAT(std::vector<int>(out.begin() + w * h, out.begin() + w * h + w * h / 4),
                ::testing::Each(c.u)) << c.name;
    EXPECT_THAT(std::vector<int>(out.begin() + w * h + w * h / 4, out.end()), ::testing::Each(c.v))
        << c.name;
  }
}

TEST(Conversion, VectorPathMatchesTheBlockFormulaOnRandomPictures) {
  // The fixed seed makes a failure repeat with the same pictures.
  std::mt19937 rng(1234);
  // The widths leave different remainders after blocks of 32 columns: 16, 18, 30, 16, 0 and 22
  // (1366 is 42 * 32 + 22).
  for (auto [w, h] : {std::pair{16u, 2u}, {18u, 4u}, {30u, 2u}, {48u, 2u}, {64u, 6u}, {1366u, 8u}}) {
    // With four bytes a pixel, the step of 7 in the extremes loop reaches every channel: offsets
    // 0, 7, 14 and 21 fall on channels 0, 3, 2 and 1.
    std::vector<std::uint8_t> src(std::size_t{w} * h * 4);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    // Extremes too: lanes of 0 and 255 push the 16-bit sums to their ends.
    for (std::size_t i = 0; i < src.size() / 3; i += 7) src[i] = (i & 8) ? 255 : 0;
    std::vector<std::uint8_t> fast(std::size_t{w} * h * 3 / 2), slow(fast.size());
    bgra_to_i420(src.data(), w, h, fast.data());
    detail::bgra_to_i420_scalar(src.data(), w, h, slow.data());
    EXPECT_EQ(fast, slow) << w << "x" << h;
  }
}

TEST(Conversion, ChromaAveragesEachBlockWithRoundingAndIgnoresAlpha) {
  // 4x2: left block one red pixel among black ones, right block blue/green halves.
  const std::array<std::uint8_t, 3> k{0, 0, 0}, r{255, 0, 0}, b{0, 0, 255}, g{0, 255, 0};
  // Bytes 0 to 7 of the result are Y in row order, 8 and 9 are U, 10 and 11 are V, with the left
  // block first in each pair.
  auto out = i420_of({r, k, b, g, k, k, b, g}, 4, 2);
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 8),
            (std::vector<int>{81, 16, 40, 144, 16, 16, 40, 144}));
  // The same blocks repeated across 32 columns go through the vector path.
  std::vector<std::array<std::uint8_t, 3>> wide;
  // Eight copies of the four-pixel pattern fill a row of 32, so the chroma rows hold 16 samples
  // that alternate between the left and the right block.
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < 8; ++i) {
      if (row == 0) wide.insert(wide.end(), {r, k, b, g});
      else wide.insert(wide.end(), {k, k, b, g});
    }
  }
  auto wide_out = i420_of(wide, 32, 2);
  for (int i = 0; i < 16; ++i) {
    // 32x2 has 64 bytes of Y, so U starts at 64 and V at 80.
    EXPECT_EQ(wide_out[64 + i], i % 2 == 0 ? 118 : 147) << i;
    EXPECT_EQ(wide_out[80 + i], i % 2 == 0 ? 156 : 72) << i;
  }
  // Left: Ravg = (255 + 2) >> 2 = 64 -> U 118, V 156 (truncating to 63 would give V 155).
  EXPECT_EQ(out[8], 118);
  EXPECT_EQ(out[10], 156);
  // Right: Bavg = Gavg = 128 -> U = ((112*128 - 74*128) >> 8) + 128 = 147, V = (-112*128 >> 8) + 128 = 72.
  EXPECT_EQ(out[9], 147);
  EXPECT_EQ(out[11], 72);

  // Four pixels of one colour with alphas 0, 7, 255 and 128. Setting all alphas to 255 afterwards
  // must leave the six output bytes as they were.
  std::vector<std::uint8_t> a{10, 20, 30, 0, 10, 20, 30, 7, 10, 20, 30, 255, 10, 20, 30, 128};
  std::vector<std::uint8_t> o1(6), o2(6);
  bgra_to_i420(a.data(), 2, 2, o1.data());
  for (std::size_t i = 3; i < a.size(); i += 4) a[i] = 255;
  bgra_to_i420(a.data(), 2, 2, o2.data());
  EXPECT_EQ(o1, o2);
}

// ---- round trip through an independent decoder (FFmpeg) ----

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a string of its own
    // that may be changed.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tervalon-codec-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  // A failed ASSERT returns from the test body, and the destructor still clears the folder then.
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Runs a shell command and returns its standard output. A non-zero exit or a signal is recorded as
// a test failure, yet the output read so far is still returned. When the pipe cannot be opened the
// result is empty, which the callers' own checks then catch.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The loop above has read to the end of the output, so the command is not cut off in the middle
  // of writing. The bytes were added by count, which keeps the zero bytes of raw video.
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A size or type that ffprobe does not print stays 0 or empty and so fails the comparison with the
// expected value.
struct ProbedFrame {
  bool key = false;
  int width = 0, height = 0;
  std::string type;
};

std::vector<ProbedFrame> probe(const std::filesystem::path& file) {
  // With nokey=0 each line carries names, such as
  // "frame|key_frame=1|width=640|height=360|pict_type=I", so the fields are found by name and not
  // by position.
  std::string out = run("ffprobe -v error -f h264 -select_streams v:0 -show_frames -show_entries "
                        "frame=key_frame,width,height,pict_type -of compact=nokey=0 '" +
                        file.string() + "'");
  std::vector<ProbedFrame> frames;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("frame")) continue;
    ProbedFrame f;
    std::istringstream fields(line);
    for (std::string kv; std::getline(fields, kv, '|');) {
      auto eq = kv.find('=');
      // The leading word "frame" has no "=" and is passed over here.
      if (eq == std::string::npos) continue;
      std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
      if (k == "key_frame") f.key = v == "1";
      if (k == "width") f.width = std::stoi(v);
      if (k == "height") f.height = std::stoi(v);
      if (k == "pict_type") f.type = v;
    }
    frames.push_back(f);
  }
  return frames;
}

// The slices of one picture, counted from its NAL unit headers (types 1 and 5 carry slices).
int slices_in(const std::vector<std::uint8_t>& au) {
  int n = 0;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    // A four-byte start code 00 00 00 01 is matched from its second byte, so it counts once like
    // the three-byte form. Slice data cannot imitate the pattern, because H.264 inserts an escape
    // byte there.
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      // The low five bits hold the type: 0x65 gives 5 and 0x41 gives 1, while 0x67, a parameter
      // set, gives 7 and is not counted.
      const int type = au[i + 3] & 0x1f;
      n += type == 1 || type == 5;
      // Together with the loop's own step this moves on to the NAL header byte.
      i += 2;
    }
  }
  return n;
}

// One slice, and several on the encoder's threads: either way every access unit is one whole
// picture to an independent decoder, and the picture is as good.
class TestPatternRoundTrip : public ::testing::TestWithParam<std::uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Slices, TestPatternRoundTrip, ::testing::Values(1u, 4u));

TEST_P(TestPatternRoundTrip, DecodesWithFfmpegAndKeyFramesFollowRequests) {
  constexpr std::uint32_t w = 640, h = 360;
  const std::uint32_t slices = GetParam();
  auto enc = H264Encoder::create(w, h, 4'000'000, 30.0f, slices);
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> stream;
  std::vector<bool> flags;
  Frame last;
  for (int i = 0; i < 12; ++i) {
    // The request is made before the call it should affect, so picture 7 itself must be the key
    // frame.
    if (i == 7) enc->force_keyframe();
    last = TestPattern::render(w, h, static_cast<float>(i) / 30.0f);
    auto out = enc->encode(last.data, last.stride);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_TRUE(*out) << "frame " << i << " skipped";
    const auto& d = (*out)->data;
    ASSERT_GE(d.size(), 4u);
    EXPECT_TRUE(d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1))) << "Annex B start code";
    EXPECT_EQ(slices_in(d), static_cast<int>(slices)) << "frame " << i;
    // Access units that begin with a start code can simply be joined into one playable stream.
    stream.insert(stream.end(), d.begin(), d.end());
    flags.push_back((*out)->keyframe);
  }
  // Picture 0 is a key frame because it is the first, picture 7 because it was requested.
  std::vector<bool> want(12, false);
  want[0] = want[7] = true;
  EXPECT_EQ(flags, want);

  TempDir dir;
  write_file(dir.path / "out.h264", stream);
  auto frames = probe(dir.path / "out.h264");
  ASSERT_EQ(frames.size(), 12u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].width, static_cast<int>(w));
    EXPECT_EQ(frames[i].height, static_cast<int>(h));
    // The flags the encoder reported were checked above; this asks the same of what the decoder
    // found in the stream.
    EXPECT_EQ(frames[i].key, want[i]) << "frame " << i;
    EXPECT_EQ(frames[i].type, want[i] ? "I" : "P") << "frame " << i;
  }

  // The decoded picture is close to what went in: compare the last frame's luma with our own
  // conversion of the source.
  std::string yuv = run("ffmpeg -v error -f h264 -i '" + (dir.path / "out.h264").string() +
                        "' -f rawvideo -pix_fmt yuv420p -");
  // One picture is 640 * 360 * 3 / 2 = 345600 bytes, so twelve give 4147200. A picture the decoder
  // dropped or repeated would change the size.
  ASSERT_EQ(yuv.size(), std::size_t{w} * h * 3 / 2 * 12);
  std::vector<std::uint8_t> ours(w * h * 3 / 2);
  bgra_to_i420(last.data.data(), w, h, ours.data());
  // Skips eleven decoded pictures to reach the one that matches the source still held in last.
  const std::size_t base = std::size_t{w} * h * 3 / 2 * 11;
  double sq = 0;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    // char may be signed, so the decoded byte goes through uint8_t first; otherwise 200 could read
    // as -56.
    const double d = static_cast<double>(static_cast<std::uint8_t>(yuv[base + i])) - ours[i];
    sq += d * d;
  }
  // The floor of 1e-9 keeps identical pictures from dividing by zero. The 35 dB asked for below
  // allows a mean squared error of about 20.6, or roughly 4.5 levels a pixel.
  const double psnr = 10.0 * std::log10(255.0 * 255.0 / std::max(sq / (w * h), 1e-9));
  EXPECT_GT(psnr, 35.0);
}

// The stream says how its colours were converted, so that a decoder does not guess (HD-sized
// pictures are taken for BT.709 otherwise, which shifts every colour).
TEST(H264Encoder, StreamDeclaresBt601LimitedRangeOfSrgb) {
  auto enc = H264Encoder::create(1280, 720, 4'000'000, 30.0f, 1);
  ASSERT_TRUE(enc);
  const Frame f = TestPattern::render(1280, 720, 0.0f);
  auto out = enc->encode(f.data, f.stride);
  ASSERT_TRUE(out && *out);
  TempDir dir;
  write_file(dir.path / "out.h264", (*out)->data);
  EXPECT_EQ(run("ffprobe -v error -f h264 -select_streams v:0 -show_entries "
                "stream=color_range,color_space,color_primaries,color_transfer -of compact=nokey=0 '" +
                (dir.path / "out.h264").string() + "'"),
            "stream|color_range=tv|color_space=smpte170m|color_transfer=iec61966-2-1|color_primaries=bt709\n");
}

TEST(H264Encoder, StillScreenGivesPOrSkippedUntilAKeyFrameIsForced) {
  auto enc = H264Encoder::create(320, 240, 1'500'000, 30.0f);
  ASSERT_TRUE(enc);
  Frame still = TestPattern::render(320, 240, 2.0f);
  auto first = enc->encode(still.data, still.stride);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->keyframe);
  for (int i = 0; i < 5; ++i) {
    auto out = enc->encode(still.data, still.stride);
    ASSERT_TRUE(out);
    // Skipping an unchanged picture is allowed; sending it as a key frame is not.
    if (*out) {
      EXPECT_FALSE((*out)->keyframe) << i;
    }
  }
  enc->force_keyframe();
  auto forced = enc->encode(still.data, still.stride);
  ASSERT_TRUE(forced && *forced);
  EXPECT_TRUE((*forced)->keyframe);
  // One request covers one picture, so the next must not be a key frame again.
  auto after = enc->encode(still.data, still.stride);
  ASSERT_TRUE(after);
  if (*after) {
    EXPECT_FALSE((*after)->keyframe);
  }
}

// Noise far over the budget: with the rate control off every picture goes out, and the first
// picture after it is back on goes out too, though the rate control has counted those bytes; the
// one after that may be skipped again.
TEST(H264Encoder, RateControlOffSendsEveryPictureAndTheFirstAfterItGoesOut) {
  constexpr std::uint32_t w = 640, h = 480;
  // A different seed gives an unrelated picture, so prediction from the previous one saves next to
  // nothing. The budget of 200000 bits a second at 30 pictures is about 833 bytes for each,
  // against 1228800 bytes of raw noise.
  auto noise = [](std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    return px;
  };
  auto enc = H264Encoder::create(w, h, 200'000, 30.0f);
  ASSERT_TRUE(enc);
  auto first = enc->encode(noise(1), std::size_t{w} * 4);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(enc->set_rate_control(false));
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto out = enc->encode(noise(2 + i), std::size_t{w} * 4);
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out) << "picture " << i << " skipped with the rate control off";
  }
  ASSERT_TRUE(enc->set_rate_control(true));
  auto back = enc->encode(noise(10), std::size_t{w} * 4);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back) << "the first picture after the rate control came back was skipped";
  // Which pictures are dropped is left to the encoder, so the test asks for at least one skip in
  // five.
  int skipped = 0;
  for (std::uint32_t i = 0; i < 5; ++i) {
    auto out = enc->encode(noise(20 + i), std::size_t{w} * 4);
    ASSERT_TRUE(out);
    if (!*out) ++skipped;
  }
  EXPECT_GT(skipped, 0) << "the rate control did not come back";
}

TEST(H264Encoder, PaddedRowsEncodeLikeThePackedPicture) {
  constexpr std::uint32_t w = 256, h = 144;
  // An encoder carries state from one picture to the next, so each layout has its own, and both
  // see the same sequence.
  auto packed_enc = H264Encoder::create(w, h, 4'000'000, 30.0f);
  auto padded_enc = H264Encoder::create(w, h, 4'000'000, 30.0f);
  ASSERT_TRUE(packed_enc && padded_enc);
  for (int i = 0; i < 3; ++i) {
    Frame f = TestPattern::render(w, h, i * 0.1f);
    const std::size_t stride = f.stride + 64;
    // The fill differs from picture data, so padding read as pixels would change the encoded
    // bytes.
    std::vector<std::uint8_t> padded(stride * h, 0x5A);
    for (std::uint32_t r = 0; r < h; ++r) {
      std::memcpy(padded.data() + r * stride, f.data.data() + r * f.stride, f.stride);
    }
    auto a = packed_enc->encode(f.data, f.stride);
    auto b = padded_enc->encode(padded, stride);
    ASSERT_TRUE(a && b);
    // Both encoders must make the same choice to send or skip before the bytes can be compared.
    ASSERT_EQ(a->has_value(), b->has_value());
    if (*a) {
      EXPECT_EQ((*a)->data, (*b)->data) << "frame " << i;
      EXPECT_EQ((*a)->keyframe, (*b)->keyframe);
    }
  }
}

}  // namespace
}  // namespace tervalon::codec
