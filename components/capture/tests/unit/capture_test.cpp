/*
 * Checks the capture layer's error texts, coordinate mapping, display listing, stream opening,
 * window hiding, frame hand-over and row packing against a scripted screen. Most tests queue
 * content answers first, then call displays_of or open_on and inspect what the fake recorded. The
 * last argument of open_on receives each delay it would wait, so the retry tests run without
 * sleeping. The hidden window title is shared by the whole process, which is why those tests use a
 * fixture that clears it.
 */
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_screen.h"
#include "tervalon/capture/capture.h"
#include "tervalon/capture/screen_source.h"

namespace tervalon::capture {
namespace {

using testing::display;
using testing::FakeScreen;
using namespace std::chrono_literals;

// The same wording must come out of to_string, the fmt formatter and the converted error.
TEST(CaptureError, FixedTexts) {
  EXPECT_EQ(CaptureError::permission_denied().to_string(),
            "screen recording permission is not granted");
  EXPECT_EQ(CaptureError::display_not_found(42).to_string(), "display 42 not found");
  EXPECT_EQ(CaptureError::unsupported().to_string(),
            "screen capture is not supported on this platform");
  EXPECT_EQ(CaptureError::backend("stream failed: busy").to_string(), "stream failed: busy");
  EXPECT_EQ(fmt::format("{}", CaptureError::display_not_found(7)), "display 7 not found");
  EXPECT_EQ(CaptureError::display_not_found(7).to_error().to_string(), "display 7 not found");
}

TEST(Bounds, PointMapsNormalisedCoordinatesOntoPixels) {
  const Bounds b{100, -50, 1920, 1080};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float nx, ny;
    double x, y;
  } cases[] = {
      {0, 0, 100, -50},
      {1, 1, 100 + 1919, -50 + 1079},
      {0.5f, 0.5f, 100 + 959.5, -50 + 539.5},
      {-3, 7, 100, -50 + 1079},
      {2, -0.1f, 100 + 1919, -50},
      {nan, nan, 100, -50},
  };
  for (const Case& c : cases) {
    auto [x, y] = b.point(c.nx, c.ny);
    EXPECT_DOUBLE_EQ(x, c.x) << c.nx;
    EXPECT_DOUBLE_EQ(y, c.y) << c.ny;
  }
  // With less than one pixel per side, the size minus one would be negative; the point must stay
  // at the origin instead.
  const Bounds empty{10, 20, 0, 0.5};
  EXPECT_EQ(empty.point(0.7f, 1.0f), std::make_pair(10.0, 20.0));
}

// Four displays with the main one second: one with 2560 pixels over 1280 points, one at scale 1,
// one without a mode and one with a mode but zero points. Tests rely on this order and on the ids
// 4, 9, 12 and 13.
ScreenContent two_displays() {
  ScreenContent c;
  c.main_display_id = 9;
  c.displays.push_back(display(4, {-1280, 0, 1280, 800}, {2560, 1600}));
  c.displays.push_back(display(9, {0, 0, 1920, 1080}, {1920, 1080}));
  SourceDisplay no_mode;
  no_mode.id = 12;
  no_mode.bounds = {1920, 0, 1024, 768};
  no_mode.point_width = 1024;
  no_mode.point_height = 768;
  c.displays.push_back(no_mode);
  SourceDisplay zero;
  zero.id = 13;
  zero.mode_size = PixelSize{640, 480};
  c.displays.push_back(zero);
  return c;
}

TEST(Displays, NamesSizesAndScaleFollowTheSourceOrder) {
  FakeScreen screen;
  screen.push_content(two_displays());
  auto list = displays_of(screen);
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 4u);
  const auto& l = *list;
  // Numbers in names come from the position in the list, not from the id. The main display uses up
  // position 2, so the next one is "Display 3".
  EXPECT_EQ(l[0], (DisplayDesc{"Display 1", {-1280, 0, 1280, 800}, 4, 2560, 1600, 2.0f, false}));
  EXPECT_EQ(l[1], (DisplayDesc{"Main display", {0, 0, 1920, 1080}, 9, 1920, 1080, 1.0f, true}));
  // No readable mode: the size in points stands in for the pixel size.
  EXPECT_EQ(l[2], (DisplayDesc{"Display 3", {1920, 0, 1024, 768}, 12, 1024, 768, 1.0f, false}));
  // A zero point width gives scale 1 rather than a division by zero.
  EXPECT_EQ(l[3].name, "Display 4");
  EXPECT_EQ(l[3].scale, 1.0f);
  EXPECT_EQ(l[3].width, 640u);
}

TEST(Displays, PermissionIsAskedForAndARefusalIsFinal) {
  FakeScreen screen;
  screen.push_content(two_displays());
  screen.granted = false;
  screen.grant_on_request = false;
  auto list = displays_of(screen);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind(), CaptureError::Kind::PermissionDenied);
  auto opened = open_on(screen, 9, {1920, 30, true}, [](auto) {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), CaptureError::permission_denied());
  // One prompt from each of the two calls; zero content calls show that the refusal comes before
  // any lookup.
  EXPECT_EQ(screen.permission_requests(), 2);
  EXPECT_EQ(screen.content_calls(), 0);

  // The preflight flag is still false here, so both calls succeed through the prompt alone.
  screen.grant_on_request = true;
  EXPECT_TRUE(displays_of(screen));
  EXPECT_TRUE(open_on(screen, 9, {1920, 30, true}, [](auto) {}));
}

TEST(Displays, BackendFailuresPassThroughUnchanged) {
  FakeScreen screen;
  // This single answer repeats, so the listing and the opening below both meet the same failure.
  screen.push_content(std::unexpected(CaptureError::backend("no connection to the display")));
  EXPECT_EQ(displays_of(screen).error(), CaptureError::backend("no connection to the display"));
  EXPECT_EQ(open_on(screen, 1, {}, [](auto) {}).error().to_string(), "no connection to the display");

  FakeScreen refusing;
  refusing.push_content(two_displays());
  refusing.fail_open(CaptureError::backend("stream refused"));
  EXPECT_EQ(open_on(refusing, 9, {1920, 30, true}, [](auto) {}).error().to_string(), "stream refused");
}

// Pictures are shrunk to the width limit but never enlarged, then each side is rounded down to
// even: 5120x2880 at a limit of 2560 halves to 2560x1440, while 1280x800 under 1920 stays as it
// is.
TEST(Open, SizesScaleToTheWidestFrameAndRoundDownToEven) {
  struct Case {
    PixelSize mode;
    std::uint32_t max_width;
    PixelSize want;
  } cases[] = {
      {{5120, 2880}, 2560, {2560, 1440}},
      {{1280, 800}, 1920, {1280, 800}},
      {{1365, 767}, 1920, {1364, 766}},
      {{3000, 2001}, 1280, {1280, 852}},  // 2001 * 1280 / 3000 = 853.76 -> 853 -> 852
      {{1920, 1080}, 1920, {1920, 1080}},
  };
  for (const Case& c : cases) {
    FakeScreen screen;
    ScreenContent content;
    content.main_display_id = 1;
    // The bounds are 100x100 points in every case, so the expected sizes can only come from the
    // mode.
    content.displays.push_back(display(1, {0, 0, 100, 100}, c.mode));
    screen.push_content(content);
    auto opened = open_on(screen, 1, {c.max_width, 30, true}, [](auto) {});
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_EQ(screen.requests().size(), 1u);
    const StreamRequest r = screen.requests()[0];
    EXPECT_EQ(PixelSize(r.width, r.height), c.want) << c.mode.width << "x" << c.mode.height;
    EXPECT_EQ(r.display.id, 1u);
  }
}

TEST(Open, PassesRateAndCursorAndRefusesUnknownDisplays) {
  FakeScreen screen;
  screen.push_content(two_displays());
  ASSERT_TRUE(open_on(screen, 4, {2560, 0, false}, [](auto) {}));
  ASSERT_TRUE(open_on(screen, 9, {1920, 30, true}, [](auto) {}));
  // A snapshot by value, taken before the openings below that are meant to fail.
  auto r = screen.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].fps, 1u);  // 0 counts as 1
  EXPECT_FALSE(r[0].show_cursor);
  EXPECT_EQ(r[1].fps, 30u);
  EXPECT_TRUE(r[1].show_cursor);
  EXPECT_TRUE(r[1].excluded.empty());

  auto missing = open_on(screen, 77, {1920, 30, true}, [](auto) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CaptureError::Kind::DisplayNotFound);
  EXPECT_EQ(missing.error().to_string(), "display 77 not found");

  // A width limit that leaves no pixels is refused instead of opening an empty stream.
  auto empty = open_on(screen, 9, {1, 30, true}, [](auto) {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), CaptureError::Kind::Backend);
}

class HiddenWindows : public ::testing::Test {
 protected:
  // A title left set would make openings in later tests look for a window that their content
  // lacks.
  void TearDown() override { set_hidden_windows(std::nullopt); }
  // Carries this process's id, since a window is excluded only when both title and owner match.
  static SourceWindow mine(std::uint64_t id, std::string title) {
    return {id, std::move(title), static_cast<std::int64_t>(::getpid())};
  }
};

TEST_F(HiddenWindows, GenerationCountsEverySetAndTitleIsACopy) {
  // Only differences are compared, because other tests in the same process may already have raised
  // the counter. Setting an unchanged title counts too, as does clearing it.
  const std::uint64_t g = hidden_windows_generation();
  set_hidden_windows("Privacy");
  set_hidden_windows("Privacy");
  EXPECT_EQ(hidden_windows_generation(), g + 2);
  EXPECT_EQ(hidden_title(), "Privacy");
  set_hidden_windows(std::nullopt);
  EXPECT_EQ(hidden_title(), std::nullopt);
  EXPECT_EQ(hidden_windows_generation(), g + 3);
}

TEST_F(HiddenWindows, WaitsForTheWindowAndExcludesEveryMatchOfThisProcess) {
  FakeScreen screen;
  ScreenContent without = two_displays();
  without.windows.push_back({1, "Privacy", 1});              // same title, other process
  without.windows.push_back(mine(2, "Privacy screen"));     // this process, other title
  ScreenContent with = without;
  with.windows.push_back(mine(3, "Privacy"));
  with.windows.push_back(mine(4, "Privacy"));
  // The match is present only in the third answer: the first lookup and one refresh miss, the
  // second refresh finds windows 3 and 4. That makes three content calls with two waits between
  // them.
  screen.push_content(without);
  screen.push_content(without);
  screen.push_content(with);
  set_hidden_windows("Privacy");

  std::vector<std::chrono::milliseconds> sleeps;
  auto opened = open_on(screen, 9, {1920, 30, true}, [&](auto d) { sleeps.push_back(d); });
  ASSERT_TRUE(opened);
  EXPECT_THAT(sleeps, ::testing::ElementsAre(100ms, 100ms));
  EXPECT_EQ(screen.content_calls(), 3);
  const auto excluded = screen.requests().at(0).excluded;
  ASSERT_EQ(excluded.size(), 2u);
  EXPECT_EQ(excluded[0].id, 3u);
  EXPECT_EQ(excluded[1].id, 4u);
}

TEST_F(HiddenWindows, GivesUpAfterTenLookupsAndCapturesEverything) {
  FakeScreen screen;
  screen.push_content(two_displays());
  set_hidden_windows("Privacy");
  int sleeps = 0;
  auto opened = open_on(screen, 9, {1920, 30, true}, [&](auto d) {
    EXPECT_EQ(d, 100ms);
    ++sleeps;
  });
  ASSERT_TRUE(opened);
  // Ten waits with a refresh after each, plus the initial lookup, make eleven content calls. The
  // stream then opens with nothing excluded.
  EXPECT_EQ(sleeps, 10);
  EXPECT_EQ(screen.content_calls(), 11);
  EXPECT_TRUE(screen.requests().at(0).excluded.empty());
}

TEST_F(HiddenWindows, AWindowThatAppearsOnTheLastRefreshIsStillExcluded) {
  FakeScreen screen;
  // These ten answers serve the initial lookup and the first nine refreshes; the eleventh, with
  // the window, is seen by the tenth refresh.
  for (int i = 0; i < 10; ++i) screen.push_content(two_displays());
  ScreenContent with = two_displays();
  with.windows.push_back(mine(5, "Privacy"));
  screen.push_content(with);
  set_hidden_windows("Privacy");
  ASSERT_TRUE(open_on(screen, 9, {1920, 30, true}, [](auto) {}));
  EXPECT_EQ(screen.content_calls(), 11);
  ASSERT_EQ(screen.requests().at(0).excluded.size(), 1u);
}

TEST_F(HiddenWindows, ARefreshFailureEndsTheOpening) {
  FakeScreen screen;
  screen.push_content(two_displays());
  // The first lookup succeeds and the first refresh fails, so no stream request may be recorded.
  screen.push_content(std::unexpected(CaptureError::backend("lost")));
  set_hidden_windows("Privacy");
  auto opened = open_on(screen, 9, {1920, 30, true}, [](auto) {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "lost");
  EXPECT_TRUE(screen.requests().empty());
}

// A 2x2 frame of 4-byte pixels, 8 bytes per row and 16 in all, filled with the tag so that any
// byte identifies it.
Frame tagged(std::uint8_t tag) {
  Frame f;
  f.width = 2;
  f.height = 2;
  f.stride = 8;
  f.data.assign(16, tag);
  return f;
}

TEST(Slot, KeepsOnlyTheNewestFrameAndDeliversItOnce) {
  FakeScreen screen;
  screen.push_content(two_displays());
  auto capturer = open_on(screen, 9, {1920, 30, true}, [](auto) {});
  ASSERT_TRUE(capturer);
  auto slot = screen.last_slot();
  slot->put(tagged(1));
  slot->put(tagged(2));
  auto first = (*capturer)->next_frame(50ms);
  // The result and the optional are tested separately: a timeout is a success that holds no frame,
  // as the second read shows.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->data[0], 2);
  auto second = (*capturer)->next_frame(20ms);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  // A reader already waiting is woken by the delivery.
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    slot->put(tagged(3));
  });
  // The long timeout is only an upper bound; the read returns once the frame arrives.
  auto third = (*capturer)->next_frame(60s);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread terminates the process.
  producer.join();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->data[0], 3);
}

TEST(CopyPacked, PacksPaddedRowsAndNeverReadsPastTheBuffer) {
  // 3x3 picture with 4 bytes of padding per row; odd sizes round down to 2x2.
  const std::size_t stride = 3 * 4 + 4;
  std::vector<std::uint8_t> src(stride * 3);
  // Each byte holds its own offset, which fits since there are only 48, so every output value
  // tells where it was read from.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i);
  auto f = copy_packed(src, 3, 3, stride);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 2u);
  EXPECT_EQ(f->height, 2u);
  EXPECT_EQ(f->stride, 8u);
  ASSERT_EQ(f->data.size(), 16u);
  EXPECT_EQ(f->data[0], 0);
  EXPECT_EQ(f->data[7], 7);
  EXPECT_EQ(f->data[8], stride);  // second row starts one stride in
  EXPECT_EQ(f->data[15], stride + 7);

  // The rows needed by the even-sized picture: stride * (h - 1) + w * 4 bytes.
  const std::size_t need = stride * 1 + 8;
  // Needs 16 + 8 = 24 bytes: the last row's padding and the dropped third row may be absent, but
  // one byte less is refused.
  EXPECT_TRUE(copy_packed(std::span(src).first(need), 3, 3, stride));
  EXPECT_FALSE(copy_packed(std::span(src).first(need - 1), 3, 3, stride));
  // A stride narrower than a row is unreadable.
  EXPECT_FALSE(copy_packed(src, 4, 2, 12));
  // Sizes whose byte count does not fit 32 bits are checked without wrapping.
  EXPECT_FALSE(copy_packed(src, 0x40000000, 2, std::size_t{0x40000000} * 4));
  // A 1x1 picture rounds down to 0x0 and needs no bytes, so an empty source yields an empty frame
  // and not a failure.
  auto empty = copy_packed({}, 1, 1, 4);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->width, 0u);
  EXPECT_TRUE(empty->data.empty());
}

}  // namespace
}  // namespace tervalon::capture
