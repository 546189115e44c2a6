/*
 * Checks the PNG and TIFF codecs by decoding small files whose pixels are known in advance. PNG is
 * covered in both directions: generated images are encoded and decoded again, while hand-assembled
 * files reach header forms and defects that the encoder would not produce. TIFF is only decoded,
 * from files that libtiff writes for the test. Refusal tests damage an input and expect an error
 * result, and for oversized images they compare the message as well, to show which check answered.
 */
#include <gtest/gtest.h>

#include "support/image_files.h"
#include "tervalon/clipboard/image.h"

namespace tervalon::clipboard {
namespace {

using testing::RawPng;
using testing::write_tiff;

// Fills the buffer from the byte index, so neighbouring pixels, rows and channels differ and a
// swap or shift shows up. Alpha varies too: the first pixel is 0, 7, 14, 21.
RgbaImage pattern(std::size_t w, std::size_t h) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(w * h * 4)};
  for (std::size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = std::uint8_t(i * 7 + i / 5);
  return img;
}

// Reads four bytes, most significant first, as PNG stores its integers. The caller must make sure
// that at + 3 is inside the buffer.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

TEST(Png, RoundTripsRgbaExactly) {
  // The sizes cover a single pixel, an image taller than wide and one wider than tall, so
  // exchanged width and height cannot pass.
  for (auto [w, h] : {std::pair{1, 1}, {3, 5}, {64, 17}}) {
    RgbaImage img = pattern(w, h);
    auto png = encode_png(img);
    ASSERT_TRUE(png) << png.error().to_string();
    // IHDR: the size, 8 bits, colour type 6 (RGBA), not interlaced.
    EXPECT_EQ(be32(*png, 16), std::uint32_t(w));
    // Offsets count from the start of the file: 8 signature bytes, 4 of length and 4 of type put
    // the width at 16, the height at 20, the bit depth at 24, the colour type at 25 and the
    // interlace method at 28.
    EXPECT_EQ(be32(*png, 20), std::uint32_t(h));
    EXPECT_EQ((*png)[24], 8);
    EXPECT_EQ((*png)[25], 6);
    EXPECT_EQ((*png)[28], 0);
    auto back = decode_png(*png);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, img);
  }
}

// The cases are a zero width, a 2x2 image with 15 of its 16 bytes, and a width of 2^31, one more
// than PNG can express, which also comes without pixels.
TEST(Png, EncoderRefusesInconsistentImages) {
  EXPECT_FALSE(encode_png(RgbaImage{0, 4, {}}));
  EXPECT_FALSE(encode_png(RgbaImage{2, 2, std::vector<std::uint8_t>(15)}));
  EXPECT_FALSE(encode_png(RgbaImage{std::size_t(1) << 31, 1, {}}));
}

TEST(Png, DecodesEveryColourTypeToRgba) {
  struct Case {
    const char* name;
    RawPng png;
    std::vector<std::uint8_t> rgba;
  };
  // Channels absent from the file are filled in: grey is copied to red, green and blue, and alpha
  // becomes 255. One-bit samples are read from the top bit and stretched, so 101 gives 255, 0,
  // 255. The single tRNS entry belongs to palette index 0, so index 1 stays opaque. Sixteen-bit
  // samples shrink to eight, 0x8080 to 128.
  std::vector<Case> cases = {
      {"grey and alpha", {.width = 2, .height = 1, .bit_depth = 8, .color_type = 4,
                          .pixels = {10, 200, 250, 0}, .row_bytes = 4},
       {10, 10, 10, 200, 250, 250, 250, 0}},
      {"grey", {.width = 2, .height = 1, .bit_depth = 8, .color_type = 0, .pixels = {0, 77},
                .row_bytes = 2},
       {0, 0, 0, 255, 77, 77, 77, 255}},
      {"grey 1-bit", {.width = 3, .height = 1, .bit_depth = 1, .color_type = 0,
                      .pixels = {0b10100000}, .row_bytes = 1},
       {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
      {"rgb", {.width = 1, .height = 2, .bit_depth = 8, .color_type = 2,
               .pixels = {1, 2, 3, 4, 5, 6}, .row_bytes = 3},
       {1, 2, 3, 255, 4, 5, 6, 255}},
      {"palette with transparency",
       {.width = 2, .height = 1, .bit_depth = 8, .color_type = 3, .pixels = {1, 0},
        .palette = {9, 8, 7, 60, 50, 40}, .trns = {128}, .row_bytes = 2},
       {60, 50, 40, 255, 9, 8, 7, 128}},
      {"rgba 16-bit", {.width = 1, .height = 1, .bit_depth = 16, .color_type = 6,
                       .pixels = {0xff, 0xff, 0x00, 0x00, 0x80, 0x80, 0xff, 0xff}, .row_bytes = 8},
       {255, 0, 128, 255}},
  };
  for (const Case& c : cases) {
    auto out = decode_png(c.png.bytes());
    ASSERT_TRUE(out) << c.name << ": " << out.error().to_string();
    // Ties the reported size to the expected byte count, which the comparison of the bytes alone
    // would not do.
    EXPECT_EQ(out->width * out->height * 4, c.rgba.size()) << c.name;
    EXPECT_EQ(out->rgba, c.rgba) << c.name;
  }
}

TEST(Png, RefusesMalformedFiles) {
  RawPng good{.width = 2, .height = 2, .bit_depth = 8, .color_type = 6,
              .pixels = std::vector<std::uint8_t>(16, 7), .row_bytes = 8};
  auto bytes = good.bytes();
  // The undamaged file has to decode first; otherwise the refusals below would prove nothing about
  // the individual defects.
  ASSERT_TRUE(decode_png(bytes));

  RawPng short_data = good;
  short_data.pixels.resize(8);  // one row of two
  RawPng bad_crc = good;
  bad_crc.corrupt_idat_crc = true;
  // The 40-byte prefix holds the signature (8) and the whole IHDR chunk (25), then stops 7 bytes
  // into the IDAT chunk, before its type is complete. The short file has valid checksums and a
  // valid zlib stream but only one of the two rows its header promises.
  std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {'n', 'o', 't', ' ', 'p', 'n', 'g'},
      std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 40),
      short_data.bytes(),
      bad_crc.bytes(),
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(decode_png(bad[i])) << "case " << i;
  }
  EXPECT_FALSE(read_png_header(bad[1]));
}

TEST(Png, RefusesImagesOverTheLimitBeforeDecoding) {
  // A few hundred bytes that claim 4097 × 4096 pixels: one row over 64 MiB of RGBA.
  RawPng huge{.width = 4097, .height = 4096, .bit_depth = 8, .color_type = 6,
              .pixels = std::vector<std::uint8_t>(4097 * 4), .row_bytes = 4097 * 4};
  // 4097 * 4096 * 4 is 67,125,248 bytes against a limit of 67,108,864. Only one row of pixels is
  // supplied, so the exact message below shows that the size was judged before the missing data
  // was noticed.
  auto out = decode_png(huge.bytes());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "image of 4097x4096 pixels is over the 64 MiB limit");
  // Reading just the header still succeeds for an image over the limit, so a caller can learn its
  // size without decoding it.
  auto header = read_png_header(huge.bytes());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 4097u);

  // Exactly at the limit is allowed; this one then fails only for want of pixel data.
  RawPng at_limit = huge;
  // 4096 * 4096 * 4 is exactly 67,108,864. The row length and the data shrink with the width, so
  // that the one supplied row stays well formed.
  at_limit.width = 4096;
  at_limit.row_bytes = 4096 * 4;
  at_limit.pixels.resize(4096 * 4);
  auto limit = decode_png(at_limit.bytes());
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().to_string().find("limit"), std::string::npos);
}

TEST(Tiff, DecodesStraightAndAssociatedAlpha) {
  // Straight alpha: libtiff premultiplies, the decoder takes it back (within rounding).
  std::vector<std::uint8_t> straight = {200, 100, 50, 128, 10, 20, 30, 255, 90, 90, 90, 0};
  auto s = decode_tiff(write_tiff(3, 1, 4, EXTRASAMPLE_UNASSALPHA, straight, PHOTOMETRIC_RGB));
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->rgba.size(), 12u);
  // Only the first two pixels are compared in full. The third has alpha 0, and premultiplying
  // turns its colours to zero for good, so just its alpha is checked afterwards.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(s->rgba[i], straight[i], 1) << i;
  EXPECT_EQ(s->rgba[11], 0);

  // Associated alpha: stored premultiplied, handed out straight.
  std::vector<std::uint8_t> premultiplied = {100, 50, 25, 128, 0, 0, 0, 0, 255, 0, 255, 255};
  auto a = decode_tiff(write_tiff(1, 3, 4, EXTRASAMPLE_ASSOCALPHA, premultiplied, PHOTOMETRIC_RGB));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->width, 1u);
  EXPECT_EQ(a->height, 3u);
  // Each colour is multiplied by 255 and divided by alpha: 100 * 255 / 128 is 199.2, 50 gives 99.6
  // and 25 gives 49.8. The pixel with alpha 0 has nothing to divide by and is expected to stay
  // zero.
  std::vector<std::uint8_t> expected = {199, 100, 50, 128, 0, 0, 0, 0, 255, 0, 255, 255};
  for (std::size_t i = 0; i < 12; ++i) EXPECT_NEAR(a->rgba[i], expected[i], 1) << i;
}

TEST(Tiff, DecodesOpaqueImagesTopRowFirst) {
  std::vector<std::uint8_t> rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The two rows differ, so an image returned bottom row first, which is the default order of
  // libtiff's RGBA raster, would fail here.
  auto out = decode_tiff(write_tiff(2, 2, 3, 0, rgb, PHOTOMETRIC_RGB));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->rgba, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10,
                                                  11, 12, 255}));
  auto grey = decode_tiff(write_tiff(2, 1, 1, 0, {0, 200}, PHOTOMETRIC_MINISBLACK));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->rgba, (std::vector<std::uint8_t>{0, 0, 0, 255, 200, 200, 200, 255}));
}

TEST(Tiff, RefusesMalformedAndOversizedFiles) {
  auto good = write_tiff(8, 8, 3, 0, std::vector<std::uint8_t>(192, 40), PHOTOMETRIC_RGB);
  EXPECT_FALSE(decode_tiff({}));
  // A little-endian TIFF header whose first directory offset is 0x7fffffff, far beyond the eight
  // bytes present.
  EXPECT_FALSE(decode_tiff(std::vector<std::uint8_t>{'I', 'I', 42, 0, 0xff, 0xff, 0xff, 0x7f}));
  EXPECT_FALSE(decode_tiff(std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2)));

  // The header claims 8192 × 8193 pixels, with a single strip of data.
  std::vector<std::uint8_t> tiny(3 * 8192, 1);
  auto claims = write_tiff(8192, 1, 3, 0, tiny, PHOTOMETRIC_RGB);
  // Rewrite the height tag (257, type LONG or SHORT) in the first directory.
  std::uint32_t ifd = claims[4] | claims[5] << 8 | claims[6] << 16 | claims[7] << 24;
  // A directory is a two-byte entry count followed by 12-byte entries: tag at 0, type at 2, value
  // count at 4, value at 8. The bytes are combined low byte first, which fits files libtiff writes
  // on a little-endian machine.
  std::uint16_t count = claims[ifd] | claims[ifd + 1] << 8;
  bool patched = false;
  for (std::uint16_t i = 0; i < count; ++i) {
    std::size_t e = ifd + 2 + 12 * i;
    if ((claims[e] | claims[e + 1] << 8) == TIFFTAG_IMAGELENGTH) {
      // The height was 1, so its upper bytes are already zero, and setting the low two to 0x01 and
      // 0x20 gives 0x2001 whether the value is SHORT or LONG.
      claims[e + 8] = 0x01;
      claims[e + 9] = 0x20;  // 8193
      patched = true;
    }
  }
  // Without a rewritten height the file would be a proper 8192x1 image and the test would say
  // nothing about the limit.
  ASSERT_TRUE(patched);
  auto out = decode_tiff(claims);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "image of 8192x8193 pixels is over the 64 MiB limit");
}

}  // namespace
}  // namespace tervalon::clipboard
