#include "tervalon/capture/test_pattern.h"

#include <array>
#include <cmath>

#include <gtest/gtest.h>

namespace tervalon::capture {
namespace {

using namespace std::chrono_literals;

std::array<std::uint8_t, 4> pixel(const Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.data.data() + y * f.stride + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

constexpr std::array<std::uint8_t, 4> kWhite{255, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> kYellow{0, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> kBlue{255, 0, 0, 255};
constexpr std::array<std::uint8_t, 4> kSquare{40, 72, 229, 255};

TEST(TestPattern, BarsAndSquareAtKnownTimes) {
  // 700 wide: each bar is exactly 100 columns. At t = 0 the square's left edge is
  // 0.5 * (700 - 100) = 300 and its top edge (0.5 + 0.5) * (600 - 100) = 500.
  Frame f = TestPattern::render(700, 600, 0.0f);
  EXPECT_EQ(f.stride, 2800u);
  ASSERT_EQ(f.data.size(), 2800u * 600);
  EXPECT_EQ(pixel(f, 0, 0), kWhite);
  EXPECT_EQ(pixel(f, 99, 10), kWhite);
  EXPECT_EQ(pixel(f, 100, 10), kYellow);
  EXPECT_EQ(pixel(f, 699, 599 - 100), kBlue);
  EXPECT_EQ(pixel(f, 300, 500), kSquare);
  EXPECT_EQ(pixel(f, 399, 599), kSquare);
  EXPECT_EQ(pixel(f, 299, 550), (std::array<std::uint8_t, 4>{255, 255, 0, 255}));  // cyan bar
  EXPECT_EQ(pixel(f, 400, 550), (std::array<std::uint8_t, 4>{255, 0, 255, 255}));  // magenta

  // One second later the bars have scrolled left by 60 columns: column 40 shows what column 100
  // showed, the start of yellow.
  Frame g = TestPattern::render(700, 600, 1.0f);
  EXPECT_EQ(pixel(g, 39, 0), kWhite);
  EXPECT_EQ(pixel(g, 40, 0), kYellow);
  const auto left = static_cast<std::uint32_t>((0.5f + 0.5f * std::sin(0.7f)) * 600.0f);
  const auto top = static_cast<std::uint32_t>((0.5f + 0.5f * std::cos(1.1f)) * 500.0f);
  EXPECT_EQ(pixel(g, left, top), kSquare);
  EXPECT_EQ(pixel(g, left + 99, top + 99), kSquare);
  EXPECT_NE(pixel(g, left + 100, top), kSquare);
}

TEST(TestPattern, NarrowAndEmptySizesStayInsideThePicture) {
  // The square (height / 6) is wider than these pictures; it must be clipped, not wrapped.
  for (auto [w, h] : {std::pair{2u, 600u}, {0u, 0u}, {2u, 2u}, {4u, 0u}, {0u, 60u}, {10u, 1200u}}) {
    for (float t : {0.0f, 1.3f, 1000.0f}) {
      Frame f = TestPattern::render(w, h, t);
      EXPECT_EQ(f.data.size(), std::size_t{w} * h * 4);
      if (w >= 2 && h > 0) {
        EXPECT_EQ(pixel(f, w - 1, h - 1)[3], 255);
      }
    }
  }
  Frame tall = TestPattern::render(2, 600, 0.0f);
  EXPECT_EQ(pixel(tall, 0, 599), kSquare);  // square pinned to the left edge, at the bottom
}

TEST(TestPattern, SizesRoundDownToEvenAndZeroFpsMeansOne) {
  TestPattern p(1365, 767, 0);
  EXPECT_EQ(p.width(), 1364u);
  EXPECT_EQ(p.height(), 766u);
  EXPECT_EQ(p.interval(), 1s);
  EXPECT_EQ(TestPattern(64, 64, 30).interval(), 33333333ns);
  auto f = p.next_frame(10ms);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->width, 1364u);
  EXPECT_EQ((*f)->height, 766u);
  EXPECT_EQ((*f)->stride, 1364u * 4);
}

TEST(TestPattern, PacesFramesAndReturnsNothingWhenTheNextIsNotDueWithinTheTimeout) {
  TestPattern p(64, 48, 5);  // one frame every 200 ms
  // The pace counts from the first frame, so the clock starts before asking for it.
  const auto start = std::chrono::steady_clock::now();
  auto first = p.next_frame(10ms);
  ASSERT_TRUE(first && *first);  // the first frame is never held back

  const auto before = std::chrono::steady_clock::now();
  auto early = p.next_frame(10ms);
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(early);
  if (*early) {
    // Only where this thread was held up until the next frame was nearly due.
    EXPECT_GE((*early)->captured_at - (*first)->captured_at, 200ms);
  } else {
    EXPECT_GE(waited, 10ms);  // it slept for the timeout instead of spinning
  }

  auto due = p.next_frame(1s);
  ASSERT_TRUE(due && *due);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(TestPattern, RecycledBuffersGiveTheSamePictureAndAreReused) {
  // A buffer full of stale bytes: every byte must be written again.
  Frame stale;
  stale.data.assign(std::size_t{64} * 48 * 4, 0x5A);
  TestPattern::render_into(stale, 64, 48, 0.4f);
  EXPECT_EQ(stale.data, TestPattern::render(64, 48, 0.4f).data);

  TestPattern p(64, 48, 1000);
  auto first = p.next_frame(1s);
  ASSERT_TRUE(first && *first);
  EXPECT_NE((*first)->captured_at.time_since_epoch().count(), 0);
  const std::uint8_t* buffer = (*first)->data.data();
  p.recycle(std::move(**first));
  auto second = p.next_frame(1s);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->data.data(), buffer);
  EXPECT_EQ((*second)->data.size(), std::size_t{64} * 48 * 4);
  // A buffer too small for a picture is not kept.
  p.recycle(Frame{});
  auto third = p.next_frame(1s);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->data.size(), std::size_t{64} * 48 * 4);
}

}  // namespace
}  // namespace tervalon::capture
