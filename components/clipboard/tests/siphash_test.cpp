/*
 * Checks the SipHash-1-3 implementation and the clipboard fingerprints built on it, using the
 * system's Python as an independent oracle. Inputs are passed to one Python process as hex, and
 * its printed hashes are compared with ours after as_python has mapped them to Python's
 * conventions. The fingerprint tests assemble the expected byte stream by hand, so they pin down
 * the layout as well as the hash. The remaining tests need no oracle and compare our own results
 * with each other.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tervalon/clipboard/content.h"
#include "tervalon/base/siphash.h"

namespace tervalon::clipboard {
namespace {

using hash::SipHasher13;
using hash::siphash13;

// Python 3.11 hashes bytes with SipHash-1-3, and with PYTHONHASHSEED=0 both keys are zero; the
// result is the hash as a signed 64-bit number (0 for empty input, -2 in place of -1).
std::vector<std::int64_t> python_hashes(const std::vector<std::vector<std::uint8_t>>& inputs) {
  // The script prints one decimal number per argument, in order, so result i belongs to input i.
  // If Python uses another hash algorithm, the assert ends it before it prints anything.
  std::string cmd =
      "PYTHONHASHSEED=0 /usr/bin/python3 -c 'import sys\n"
      "assert sys.hash_info.algorithm == \"siphash13\"\n"
      "for a in sys.argv[1:]: print(hash(bytes.fromhex(a[1:])))' ";
  static const char* hex = "0123456789abcdef";
  for (const auto& in : inputs) {
    // The leading x keeps an empty input visible as an argument; the script cuts it off again. The
    // rest is hex digits, so the shell needs no quoting.
    cmd += " x";
    for (std::uint8_t b : in) {
      cmd += hex[b >> 4];
      cmd += hex[b & 15];
    }
  }
  std::vector<std::int64_t> out;
  // When the process cannot be started the result is empty, and the callers notice because they
  // first compare the number of results with the number of inputs.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  long long v;
  while (fscanf(p, "%lld", &v) == 1) out.push_back(v);
  EXPECT_EQ(pclose(p), 0);
  return out;
}

// Python reserves -1 as an error value, so a hash with all 64 bits set is reported as -2. Python's
// 0 for empty input is not reproduced here, so the inputs compared this way must not be empty.
std::int64_t as_python(std::uint64_t h) {
  auto s = static_cast<std::int64_t>(h);
  return s == -1 ? -2 : s;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Appends the low n bytes of v, least significant first: 640 in four bytes becomes 80 02 00 00 in
// hex.
void le(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

TEST(SipHash13, MatchesPythonForEveryTailLength) {
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> inputs;
  // SipHash consumes 8-byte words and packs the remainder together with the length, so the sizes
  // sit on and next to multiples of 8. The fixed seed repeats the same inputs on each run.
  for (std::size_t len : {1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 1000}) {
    std::vector<std::uint8_t> in(len);
    for (auto& b : in) b = std::uint8_t(rng());
    inputs.push_back(in);
  }
  inputs.push_back(bytes_of("abc"));
  auto expected = python_hashes(inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(as_python(siphash13(inputs[i])), expected[i]) << "length " << inputs[i].size();
  }
  // This is the hash of "abc", added last. A fixed number separates a changed Python from a fault
  // in our code, since the loop above would fail in both cases.
  EXPECT_EQ(expected.back(), -4594863902769663758) << "the oracle itself changed";
}

TEST(SipHash13, PiecesHashLikeTheWhole) {
  std::vector<std::uint8_t> data(200);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 31);
  std::mt19937 rng(1);
  for (int trial = 0; trial < 20; ++trial) {
    SipHasher13 h;
    std::size_t at = 0;
    while (at < data.size()) {
      // Pieces are 0 to 12 bytes long, so they include empty writes and cut through the 8-byte
      // words at varying places. An empty piece leaves the position where it is and the loop draws
      // again.
      std::size_t n = std::min<std::size_t>(rng() % 13, data.size() - at);
      h.write(std::span(data).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(h.finish(), siphash13(data));
  }
}

TEST(Fingerprint, FollowsTheByteLayoutOfEachKind) {
  // Text is hashed as a 0x00 byte, its UTF-8 bytes and a closing 0xFF.
  std::vector<std::uint8_t> text = {0x00};
  for (char c : std::string("h\xc3\xa9llo")) text.push_back(std::uint8_t(c));
  text.push_back(0xFF);

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  // An encoded image is hashed as 0x01, width and height in four bytes each, the PNG length in
  // eight, then the PNG bytes.
  std::vector<std::uint8_t> image = {0x01};
  le(image, 640, 4);
  le(image, 480, 4);
  le(image, png.size(), 8);
  image.insert(image.end(), png.begin(), png.end());

  RgbaImage small{4, 6, std::vector<std::uint8_t>(96)};  // 96 bytes: offset 0 only
  RgbaImage sampled{7, 7, std::vector<std::uint8_t>(196)};  // offsets 0, 97, 194
  for (std::size_t i = 0; i < small.rgba.size(); ++i) small.rgba[i] = std::uint8_t(i + 1);
  // The samples at 0, 97 and 194 are 0, 35 (291 modulo 256) and 70, so they differ and a wrong
  // offset or order changes the hash.
  for (std::size_t i = 0; i < sampled.rgba.size(); ++i) sampled.rgba[i] = std::uint8_t(i * 3);
  // Raw pixels also start with 0x01, but width and height take eight bytes each, and the total
  // buffer length follows the samples instead of preceding them.
  auto sampled_bytes = [](const RgbaImage& img, std::vector<std::size_t> offsets) {
    std::vector<std::uint8_t> out = {0x01};
    le(out, img.width, 8);
    le(out, img.height, 8);
    for (std::size_t o : offsets) out.push_back(img.rgba[o]);
    le(out, img.rgba.size(), 8);
    return out;
  };

  auto expected = python_hashes({text, image, sampled_bytes(small, {0}),
                                 sampled_bytes(sampled, {0, 97, 194})});
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(as_python(ClipContent{Text{"h\xc3\xa9llo"}}.fingerprint()), expected[0]);
  EXPECT_EQ(as_python(ClipContent{Image{640, 480, png}}.fingerprint()), expected[1]);
  EXPECT_EQ(as_python(sampled_fingerprint(small)), expected[2]);
  EXPECT_EQ(as_python(sampled_fingerprint(sampled)), expected[3]);
}

TEST(Fingerprint, SamplesEveryNinetySeventhByte) {
  RgbaImage a{7, 7, std::vector<std::uint8_t>(196, 9)};
  RgbaImage b = a;
  // Sampling is a trade: images of equal size that differ only between the sampled offsets share a
  // fingerprint.
  b.rgba[96] = 1;  // not sampled
  EXPECT_EQ(sampled_fingerprint(a), sampled_fingerprint(b));
  b.rgba[97] = 1;
  EXPECT_NE(sampled_fingerprint(a), sampled_fingerprint(b));
}

TEST(Fingerprint, FilesHashByComponents) {
  // Repeated and trailing slashes do not count, while the order of the paths does. Boundaries
  // count too, both between paths ("/a/b" against "/a" and "/b") and between components ("/ab"
  // against "/a/b"). An empty list must differ from empty text.
  auto fp = [](std::vector<std::filesystem::path> p) { return ClipContent{Files{p}}.fingerprint(); };
  EXPECT_EQ(fp({"/home/u//a.txt"}), fp({"/home/u/a.txt"}));
  EXPECT_EQ(fp({"/home/u/dir/"}), fp({"/home/u/dir"}));
  EXPECT_NE(fp({"/home/u/a.txt"}), fp({"/home/u/b.txt"}));
  EXPECT_NE(fp({"/a", "/b"}), fp({"/b", "/a"}));
  EXPECT_NE(fp({"/a/b"}), fp({"/a", "/b"}));
  EXPECT_NE(fp({"/ab"}), fp({"/a/b"}));
  EXPECT_NE(fp({}), ClipContent{Text{""}}.fingerprint());
}

}  // namespace
}  // namespace tervalon::clipboard
