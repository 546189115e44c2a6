/*
 * Tests how Clipboard picks, checks, converts and fingerprints content, with in-memory boards in
 * place of a platform clipboard. Most tests either fill the board and take a snapshot, or call
 * set() and look at what reached the board. BrokenPasteboard adds failures that the plain memory
 * board does not produce, and the last test covers Snapshot without any board.
 */
#include <gtest/gtest.h>

#include "support/image_files.h"
#include "tervalon/clipboard/clipboard.h"
#include "tervalon/clipboard/image.h"

namespace tervalon::clipboard {
namespace {

using testing::RawPng;

RgbaImage solid(std::size_t w, std::size_t h, std::uint8_t v) {
  return RgbaImage{w, h, std::vector<std::uint8_t>(w * h * 4, v)};
}

// Breaks chosen operations of a shared in-memory clipboard.
class BrokenPasteboard final : public Pasteboard {
 public:
  // Public so that a test can fill it directly, past the switches below.
  MemoryPasteboard inner;
  bool fail_file_read = false, fail_writes = false, drop_writes = false;

  Result<std::vector<std::filesystem::path>> read_files() override {
    if (fail_file_read) return fail("file list unavailable");
    return inner.read_files();
  }
  Result<RgbaImage> read_image() override { return inner.read_image(); }
  Result<std::string> read_text() override { return inner.read_text(); }
  Status write_text(const std::string& t) override { return write([&] { return inner.write_text(t); }); }
  Status write_image(const RgbaImage& i) override { return write([&] { return inner.write_image(i); }); }
  Status write_files(const std::vector<std::filesystem::path>& p) override {
    return write([&] { return inner.write_files(p); });
  }

 private:
  // Shared by the three writes. A failure is reported and a dropped write claims success, but
  // neither reaches `inner`; with both switches on, the failure wins.
  template <class F>
  Status write(F f) {
    if (fail_writes) return fail("the clipboard owner went away");
    if (drop_writes) return {};
    return f();
  }
};

class ClipboardTest : public ::testing::Test {
 protected:
  // Declared before the clipboard because the clipboard's initialiser copies it.
  MemoryPasteboard board;  // shares its content with the clipboard's copy
  Clipboard clipboard{std::make_unique<MemoryPasteboard>(board)};
};

TEST_F(ClipboardTest, FilesWinOverImagesAndImagesOverText) {
  // All three kinds are there at first, then the strongest is taken away step by step, so each
  // snapshot must fall to the next kind.
  board.set_contents({.files = std::vector<std::filesystem::path>{"/tmp/a"},
                      .image = solid(2, 2, 5), .text = "caption"});
  auto s = clipboard.snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<Files>(s->content).paths, std::vector<std::filesystem::path>{"/tmp/a"});
  EXPECT_EQ(s->fingerprint, (ClipContent{Files{{"/tmp/a"}}}.fingerprint()));

  board.set_contents({.image = solid(2, 2, 5), .text = "caption"});
  s = clipboard.snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<RgbaImage>(s->content), solid(2, 2, 5));
  // The fingerprint of a copied image comes from its pixels, not from an encoded file.
  EXPECT_EQ(s->fingerprint, sampled_fingerprint(solid(2, 2, 5)));

  board.set_contents({.text = "caption"});
  s = clipboard.snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<Text>(s->content).text, "caption");
}

TEST_F(ClipboardTest, EmptyKindsCountAsNothing) {
  // Each kind is present but empty; the image has a height of 3 and no width. The next one has a
  // width and no height, and must not hide the text beside it.
  board.set_contents({.files = std::vector<std::filesystem::path>{}, .image = RgbaImage{0, 3, {}},
                      .text = ""});
  EXPECT_FALSE(clipboard.snapshot());
  board.set_contents({.image = RgbaImage{3, 0, {}}, .text = "t"});
  ASSERT_TRUE(clipboard.snapshot());
  EXPECT_TRUE(std::holds_alternative<Text>(clipboard.snapshot()->content));
  // Pixel data that does not fill the size it claims is no image.
  board.set_contents({.image = RgbaImage{3, 3, std::vector<std::uint8_t>(35)}});
  EXPECT_FALSE(clipboard.snapshot());
}

TEST(Clipboard, AFailedReadCountsAsNothingOfThatKind) {
  auto broken = std::make_unique<BrokenPasteboard>();
  broken->fail_file_read = true;
  // The files are there but can't be read, so the snapshot has to move on to the text.
  broken->inner.set_contents({.files = std::vector<std::filesystem::path>{"/x"}, .text = "t"});
  Clipboard clipboard(std::move(broken));
  auto s = clipboard.snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<Text>(s->content).text, "t");
}

TEST_F(ClipboardTest, SetReturnsWhatTheNextSnapshotReports) {
  // The image comes last because the check after the loop looks at what the final set() left on
  // the board.
  std::vector<ClipContent> contents = {
      ClipContent{Text{"hello"}},
      ClipContent{Files{{"/home/u/a.txt", "/home/u/dir"}}},
      ClipContent{Image{3, 2, encode_png(solid(3, 2, 90)).value()}},
  };
  for (const ClipContent& c : contents) {
    auto fp = clipboard.set(c);
    ASSERT_TRUE(fp) << fp.error().to_string();
    auto s = clipboard.snapshot();
    ASSERT_TRUE(s);
    // If the two differed, a caller that remembers the result of set() would take its own write
    // for a new copy.
    EXPECT_EQ(*fp, s->fingerprint);
  }
  EXPECT_EQ(board.contents().image, solid(3, 2, 90));
}

TEST_F(ClipboardTest, RefusesBadImagesAndKeepsThePreviousContent) {
  // Something must be on the board already, so that each refused image can be shown to leave it
  // alone.
  ASSERT_TRUE(clipboard.set(ClipContent{Text{"keep me"}}));
  // 2x8 and 8x2 both decode to 64 bytes, so comparing byte counts alone would let the swapped
  // shape through.
  auto png_2x8 = encode_png(solid(2, 8, 1)).value();
  // Four rows of 16 bytes would be 64; only the first two are supplied.
  RawPng truncated{.width = 4, .height = 4, .bit_depth = 8, .color_type = 6,
                   .pixels = std::vector<std::uint8_t>(32), .row_bytes = 16};
  // Four samples of 16 bits make 8 bytes for the single pixel. Width and height match the claim,
  // yet the size is what gets reported.
  RawPng deep{.width = 1, .height = 1, .bit_depth = 16, .color_type = 6,
              .pixels = std::vector<std::uint8_t>(8, 0x80), .row_bytes = 8};
  // The header stands for 5000 x 5000 x 4 = 100000000 decoded bytes, while the pixel data holds
  // just one row of 20000.
  RawPng huge{.width = 5000, .height = 5000, .bit_depth = 8, .color_type = 6,
              .pixels = std::vector<std::uint8_t>(20000), .row_bytes = 20000};
  struct Case {
    // Printed when a check fails, to tell the cases apart.
    const char* name;
    Image image;
    const char* error;
  };
  std::vector<Case> cases = {
      {"not a PNG", Image{1, 1, {1, 2, 3}}, "bad image"},
      {"empty", Image{1, 1, {}}, "bad image"},
      {"other size", Image{3, 8, png_2x8}, "bad image size"},
      {"same byte count, other shape", Image{8, 2, png_2x8}, "bad image size"},
      {"zero size claimed", Image{0, 0, png_2x8}, "bad image size"},
      {"16 bits per sample", Image{1, 1, deep.bytes()}, "bad image size"},
      {"missing rows", Image{4, 4, truncated.bytes()}, "bad image"},
      {"over the limit", Image{5000, 5000, huge.bytes()}, "bad image"},
  };
  for (const Case& c : cases) {
    auto r = clipboard.set(ClipContent{c.image});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(board.contents().text, "keep me") << c.name;
  }
}

// (A 16-bit PNG from the partner is refused: see RefusesBadImagesAndKeepsThePreviousContent.)
TEST_F(ClipboardTest, WritesGreyImagesAsRgba) {
  // Colour type 4 is grey with alpha, two bytes a pixel: 30, 255 becomes 30, 30, 30, 255. The
  // alpha of 9 on the second pixel must come through unchanged.
  RawPng grey{.width = 2, .height = 1, .bit_depth = 8, .color_type = 4, .pixels = {30, 255, 60, 9},
              .row_bytes = 4};
  ASSERT_TRUE(clipboard.set(ClipContent{Image{2, 1, grey.bytes()}}));
  EXPECT_EQ(board.contents().image, (RgbaImage{2, 1, {30, 30, 30, 255, 60, 60, 60, 9}}));
}

TEST(Clipboard, ReportsThePlatformsWriteError) {
  auto broken = std::make_unique<BrokenPasteboard>();
  // The pasteboard's message has to reach the caller word for word.
  broken->fail_writes = true;
  Clipboard clipboard(std::move(broken));
  auto r = clipboard.set(ClipContent{Text{"x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the clipboard owner went away");
}

TEST(Clipboard, FallsBackToTheContentsFingerprintWhenNothingReadsBack) {
  auto broken = std::make_unique<BrokenPasteboard>();
  // The write reports success but stores nothing, so there is no snapshot to take a fingerprint
  // from, and set() has to return that of the content it was given.
  broken->drop_writes = true;
  Clipboard clipboard(std::move(broken));
  ClipContent c{Text{"gone"}};
  EXPECT_EQ(clipboard.set(c), c.fingerprint());
}

TEST(Snapshot, IntoContentEncodesImagesOnly) {
  auto text = Snapshot::of(Text{"t"});
  EXPECT_EQ(std::move(text).into_content(), ClipContent{Text{"t"}});
  auto files = Snapshot::of(Files{{"/a"}});
  EXPECT_EQ(std::move(files).into_content(), ClipContent{Files{{"/a"}}});

  RgbaImage img = solid(5, 3, 0);
  // Byte 7 is the alpha of the second pixel. It makes the image uneven, so swapped channels or
  // lost alpha would show in the comparison after decoding.
  img.rgba[7] = 200;
  auto snap = Snapshot::of(img);
  EXPECT_EQ(snap.fingerprint, sampled_fingerprint(img));
  auto content = std::move(snap).into_content();
  ASSERT_TRUE(content);
  const auto& image = std::get<Image>(content->value);
  EXPECT_EQ(image.width, 5u);
  EXPECT_EQ(image.height, 3u);
  EXPECT_EQ(decode_png(image.png).value(), img);
  // Once encoded, the image has a different fingerprint from its pixels, so the two kinds can't be
  // compared with each other.
  EXPECT_NE(content->fingerprint(), sampled_fingerprint(img));

  // 2 x 2 pixels need 16 bytes; with 3 there is nothing to encode, and no content comes back.
  EXPECT_FALSE(Snapshot::of(RgbaImage{2, 2, std::vector<std::uint8_t>(3)}).into_content());
}

}  // namespace
}  // namespace tervalon::clipboard
