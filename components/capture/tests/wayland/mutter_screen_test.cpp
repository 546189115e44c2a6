/*
 * Captures a headless GNOME session through MutterScreen and checks the display list, the picture
 * and the timing of frames. The fixture opens a window of two known colours for each test, and its
 * open() starts a capturer on the first listed display. Tests then pull frames through frame_where
 * until one holds the expected colours, so early frames that differ don't fail them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "headless_session.h"
#include "mutter_screen.h"
#include "tervalon/capture/screen_source.h"

namespace tervalon::capture {
namespace {

using namespace std::chrono_literals;
using wayland::testing::shared_session;
using wayland::testing::TestWindow;

constexpr std::uint32_t kBackground = 0x2040a0;
constexpr std::uint32_t kSquare = 0xe04020;
constexpr TestWindow::Rect kSquareAt{100, 80, 120, 90};

struct Rgb {
  int r, g, b;
};

// Frames are BGRA, so the bytes are read in reverse to give RGB. The position is not checked
// against the frame, so callers must keep x and y inside it.
Rgb pixel(const Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.data.data() + y * f.stride + x * 4;
  return {p[2], p[1], p[0]};
}

// Allows 3 steps per channel: for 0xe04020 (224, 64, 32) a red of 221 to 227 passes.
bool near(Rgb a, std::uint32_t rgb) {
  const Rgb b{int(rgb >> 16 & 255), int(rgb >> 8 & 255), int(rgb & 255)};
  return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3;
}

// Frames until one satisfies `ok`, within a minute.
std::optional<Frame> frame_where(Capturer& c, const std::function<bool(const Frame&)>& ok) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The short wait lets the deadline be checked again even when the screen sends nothing.
    auto f = c.next_frame(500ms);
    if (!f) {
      ADD_FAILURE() << f.error().to_string();
      return std::nullopt;
    }
    // An empty result only means no new frame came in this wait, so the loop goes on.
    if (*f && ok(**f)) return std::move(**f);
  }
  // Running out of time records no failure here; the caller must assert on the result.
  return std::nullopt;
}

class MutterScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_session();
    auto w = TestWindow::open(kBackground, kSquare, kSquareAt);
    ASSERT_TRUE(w) << w.error().to_string();
    window_ = std::move(*w);
  }

  // Passes a listing error on, but front() relies on a successful list not being empty.
  CaptureResult<std::unique_ptr<Capturer>> open(std::uint32_t max_width) {
    auto list = displays_of(screen_);
    if (!list) return std::unexpected(list.error());
    return open_on(screen_, list->front().id, {.max_width = max_width, .fps = 30, .show_cursor = true});
  }

  mutter::MutterScreen screen_;
  std::unique_ptr<TestWindow> window_;
};

TEST_F(MutterScreenTest, ListsTheVirtualMonitorAsTheMainDisplay) {
  auto list = displays_of(screen_);
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 1u);
  const DisplayDesc& d = list->front();
  EXPECT_EQ(d.name, "Main display");
  EXPECT_TRUE(d.primary);
  EXPECT_EQ(d.width, 640u);
  EXPECT_EQ(d.height, 480u);
  EXPECT_EQ(d.bounds, (Bounds{0, 0, 640, 480}));
  EXPECT_FLOAT_EQ(d.scale, 1.0f);

  // With a single display listed, the next id cannot belong to one.
  auto missing = open_on(screen_, d.id + 1, {.max_width = 640, .fps = 30});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), fmt::format("display {} not found", d.id + 1));
}

TEST_F(MutterScreenTest, FramesShowTheWindowAtItsPlaceAndSize) {
  struct Case {
    std::uint32_t max_width;
    std::uint32_t width, height;
  };
  for (const Case& c : {Case{640, 640, 480}, Case{320, 320, 240}}) {
    SCOPED_TRACE(c.max_width);
    auto capturer = open(c.max_width);
    ASSERT_TRUE(capturer) << capturer.error().to_string();
    // At 320 wide s is 0.5, so the probe at 600,20 reads pixel 300,10.
    const double s = double(c.width) / 640.0;
    auto at = [&](int x, int y) {
      return std::pair<std::uint32_t, std::uint32_t>(std::uint32_t(x * s), std::uint32_t(y * s));
    };
    // Inside the square's corners, and just outside its edges (two pixels off when scaled).
    const int off = c.width == 640 ? 1 : 3;
    // The last column and row still inside the square, hence the minus one.
    const int x0 = kSquareAt.x, y0 = kSquareAt.y;
    const int x1 = kSquareAt.x + kSquareAt.width - 1, y1 = kSquareAt.y + kSquareAt.height - 1;
    struct Probe {
      int x, y;
      std::uint32_t colour;
    };
    // Two probes inside opposite corners, one beyond each edge and two far out in the background,
    // so a square that is shifted or wrongly sized misses at least one colour.
    const Probe probes[] = {{x0 + off, y0 + off, kSquare}, {x1 - off, y1 - off, kSquare},
                            {x0 - off, y0 + 20, kBackground}, {x1 + off, y1 - 20, kBackground},
                            {x0 + 20, y0 - off, kBackground}, {x1 - 20, y1 + off, kBackground},
                            {600, 20, kBackground}, {20, 460, kBackground}};
    // Mutter zooms a new window in: the frames of those moments show it a little off.
    std::string last;
    auto f = frame_where(**capturer, [&](const Frame& f) {
      // Holds only the latest frame's mismatches; left empty, it also means that every probe
      // matched.
      last.clear();
      // Must come before the probes, which would otherwise read outside a smaller frame.
      if (f.width != c.width || f.height != c.height) {
        last = fmt::format(" {}x{}", f.width, f.height);
        return false;
      }
      for (const Probe& p : probes) {
        auto [x, y] = at(p.x, p.y);
        const Rgb got = pixel(f, x, y);
        if (!near(got, p.colour)) last += fmt::format(" at {},{}: {} {} {};", p.x, p.y, got.r, got.g, got.b);
      }
      return last.empty();
    });
    ASSERT_TRUE(f) << "no frame showed the square at its place and size; the last:" << last;
    // Rows carry no padding: 2560 bytes at 640 wide, 1280 at 320.
    EXPECT_EQ(f->stride, std::size_t{c.width} * 4);
  }
}

TEST_F(MutterScreenTest, StillScreenSendsNothingAndAChangeSendsAFrame) {
  auto capturer = open(640);
  ASSERT_TRUE(capturer) << capturer.error().to_string();
  ASSERT_TRUE(frame_where(**capturer, [](const Frame& f) {
    return near(pixel(f, kSquareAt.x + 10, kSquareAt.y + 10), kSquare);
  }));
  // Mutter may still send the pictures of the window's first moments; then it must stay quiet.
  auto quiet_since = std::chrono::steady_clock::now();
  const auto deadline = quiet_since + 60s;
  // Each frame restarts the 1.5 seconds of quiet, while the deadline stays fixed and ends a screen
  // that never settles.
  while (std::chrono::steady_clock::now() - quiet_since < 1500ms) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the still screen kept sending frames";
    auto f = (*capturer)->next_frame(200ms);
    ASSERT_TRUE(f) << f.error().to_string();
    if (*f) quiet_since = std::chrono::steady_clock::now();
  }
  // Recolours the background only: the far probe must change while the square keeps its colour.
  ASSERT_TRUE(window_->command("colour 10c040"));
  auto changed = frame_where(**capturer, [](const Frame& f) { return near(pixel(f, 600, 20), 0x10c040); });
  ASSERT_TRUE(changed) << "the change gave no frame";
  EXPECT_TRUE(near(pixel(*changed, kSquareAt.x + 10, kSquareAt.y + 10), kSquare));
}

}  // namespace
}  // namespace tervalon::capture
