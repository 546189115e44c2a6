#include "tervalon/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tervalon {
namespace {

constexpr const char* kFFFD = "\xEF\xBF\xBD";

std::string rep(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFFFD;
  return s;
}

// One row per input: whether it is UTF-8, its trimmed form, and both lossy forms.
TEST(Text, Utf8CheckTrimAndLossyForms) {
  struct Case {
    std::string in;
    bool valid;
    std::string trimmed;
    std::string lossy;     // one U+FFFD per maximal invalid prefix
    std::string per_byte;  // one U+FFFD per byte outside a valid sequence
  } cases[] = {
      {"", true, "", "", ""},
      {"plain", true, "plain", "plain", "plain"},
      {"Büro-Mac ☕ 𝄞", true, "Büro-Mac ☕ 𝄞", "Büro-Mac ☕ 𝄞", "Büro-Mac ☕ 𝄞"},
      {" \t\r\n x y \v\f", true, "x y", " \t\r\n x y \v\f", " \t\r\n x y \v\f"},
      // NBSP, ideographic space, line separator and NEL are white space; ZWSP is not.
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8\xC2\x85", true, "name",
       "\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8\xC2\x85", "\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8\xC2\x85"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", true, "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {" \xE3\x80\x80 ", true, "", " \xE3\x80\x80 ", " \xE3\x80\x80 "},
      {"\xff", false, "\xff", rep(1), rep(1)},
      {"\xc3", false, "\xc3", rep(1), rep(1)},                            // cut short
      {"a\xe2\x82", false, "a\xe2\x82", "a" + rep(1), "a" + rep(2)},     // cut short
      {"\xc0\xaf", false, "\xc0\xaf", rep(2), rep(2)},                    // overlong "/"
      {"\xed\xa0\x80", false, "\xed\xa0\x80", rep(3), rep(3)},            // surrogate
      {"\xf4\x90\x80\x80", false, "\xf4\x90\x80\x80", rep(4), rep(4)},    // above U+10FFFF
      {"\xf0\x9f\x99", false, "\xf0\x9f\x99", rep(1), rep(3)},            // emoji cut short
      // Invalid bytes stay in the trimmed text, white space around them goes.
      {" \xff x \xfe ", false, "\xff x \xfe", " " + rep(1) + " x " + rep(1) + " ",
       " " + rep(1) + " x " + rep(1) + " "},
      {"\xe2\x80 ", false, "\xe2\x80", rep(1) + " ", rep(2) + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(text::is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(text::trim_white_space(c.in), c.trimmed);
    EXPECT_EQ(text::lossy_utf8(c.in), c.lossy);
    EXPECT_EQ(text::lossy_utf8_per_byte(c.in), c.per_byte);
    EXPECT_TRUE(text::is_valid_utf8(text::lossy_utf8(c.in)));
  }
}

TEST(Text, CodePointsLowerCaseAndEncoding) {
  struct Case {
    std::string in;
    std::u32string points;  // lossy
    std::string lower;
  } cases[] = {
      {"ABC xyz", U"ABC xyz", "abc xyz"},
      {"ÄÖÜ Σ", U"ÄÖÜ Σ", "äöü σ"},
      {"\xC4\xB0", U"\u0130", "i\xCC\x87"},  // İ lowers to two code points
      {"a\xff", U"a\uFFFD", "a\xEF\xBF\xBD"},
      {"𝄞", U"𝄞", "𝄞"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto points = text::decode_lossy(c.in);
    EXPECT_EQ(std::u32string(points.begin(), points.end()), c.points);
    EXPECT_EQ(text::to_lower(c.in), c.lower);
    std::size_t bytes = 0;
    for (char32_t p : points) bytes += text::encoded_size(p);
    EXPECT_EQ(text::encode(points).size(), bytes);
  }
  std::size_t pos = 1;
  EXPECT_EQ(text::next_code_point("a€", pos), U'€');
  EXPECT_EQ(pos, 4u);
  pos = 0;
  EXPECT_EQ(text::next_code_point("\xe2\x82", pos), std::nullopt);
  EXPECT_EQ(pos, 0u);
}

// The helpers for texts from programs, files and peers: ASCII-only trimming leaves other white
// space alone, a count of characters never cuts one in half, and a decode that always moves on
// gives U+FFFD once per byte that starts no valid sequence.
TEST(Text, AsciiTrimCharacterPrefixAndReplacingDecode) {
  struct Case {
    std::string in;
    std::string ascii_trimmed;
    std::string first_two;
    std::u32string decoded;
  } cases[] = {
      {"", "", "", U""},
      {" \t\v\f\r\nyes\n", "yes", " \t", U" \t\v\f\r\nyes\n"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x", U"\u00A0x\u00A0"},
      {"\xF0\x9D\x84\x9E\xC3\xA9z", "\xF0\x9D\x84\x9E\xC3\xA9z", "\xF0\x9D\x84\x9E\xC3\xA9", U"\U0001D11E\u00E9z"},
      {"a\xE2\x82", "a\xE2\x82", "a\xE2\x82", U"a\uFFFD\uFFFD"},
      {"\xC0\xAF!", "\xC0\xAF!", "\xC0\xAF!", U"\uFFFD\uFFFD!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(text::trim_ascii_space(c.in), c.ascii_trimmed);
    EXPECT_EQ(text::first_chars(c.in, 2), c.first_two);
    std::u32string decoded;
    for (std::size_t pos = 0; pos < c.in.size();) decoded += text::next_code_point_or_replacement(c.in, pos);
    EXPECT_EQ(decoded, c.decoded);
  }
}

}  // namespace
}  // namespace tervalon
