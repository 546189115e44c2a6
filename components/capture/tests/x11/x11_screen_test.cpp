#include <gtest/gtest.h>

#include "tervalon/x11/xlib.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <map>
#include <thread>

#include "private_server.h"
#include "tervalon/capture/capture.h"
#include "tervalon/capture/screen_source.h"
#include "tervalon/x11/connection.h"
#include "x11_screen.h"

namespace tervalon::capture {
namespace {

using tervalon::x11::Connection;
using tervalon::x11::testing::PrivateServer;
using namespace std::chrono_literals;

// A client that paints known colours into override-redirect windows (no window manager needed).
struct Painter {
  Connection c;

  Window window(int x, int y, int w, int h, unsigned long rgb, const char* title = nullptr) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;  // 24-bit TrueColor: the pixel is 0xRRGGBB
    Window win = XCreateWindow(c.get(), c.root(), x, y, static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    if (title) {
      // WM_NAME only, in the locale's encoding (Latin-1 here): the fallback path.
      Xutf8SetWMProperties(c.get(), win, title, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
      unsigned long pid = static_cast<unsigned long>(getpid());
      XChangeProperty(c.get(), win, c.atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    }
    XMapRaised(c.get(), win);
    XSync(c.get(), False);
    return win;
  }

  Atom add_monitor(const char* name, int x, int y, int w, int h) {
    XRRMonitorInfo m{};
    m.name = c.atom(name);
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.mwidth = w / 4;
    m.mheight = h / 4;
    m.noutput = 0;
    XRRSetMonitor(c.get(), c.root(), &m);
    XSync(c.get(), False);
    return m.name;
  }
};

// A window flipping between black and white every few milliseconds, for as long as it lives.
struct Flicker {
  Painter& p;
  Window w;
  std::atomic<bool> stop{false};
  std::thread t;

  Flicker(Painter& painter, int width, int height)
      : p(painter), w(painter.window(0, 0, width, height, 0x000000)), t([this] {
          unsigned long colour = 0;
          while (!stop) {
            colour ^= 0xffffff;
            XSetWindowBackground(p.c.get(), w, colour);
            XClearWindow(p.c.get(), w);
            XSync(p.c.get(), False);
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~Flicker() {
    stop = true;
    t.join();
  }
};

Painter painter_for(const PrivateServer& s) {
  auto c = Connection::open(s.name());
  EXPECT_TRUE(c) << c.error().to_string();
  return Painter{std::move(*c)};
}

// Reads one frame, waiting through the pacing.
Frame one_frame(Capturer& cap) {
  for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    auto f = cap.next_frame(100ms);
    EXPECT_TRUE(f) << (f ? "" : f.error().to_string());
    if (!f) return {};
    if (*f) return std::move(**f);
  }
  ADD_FAILURE() << "no frame within 60 s";
  return {};
}

// The error that ends the capture, within a minute.
std::optional<CaptureError> capture_error(Capturer& cap) {
  for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    auto f = cap.next_frame(100ms);
    if (!f) return f.error();
  }
  return std::nullopt;
}

std::array<int, 4> pixel(const Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.data.data() + y * f.stride + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(X11Screen, ListsTheScreenAsTheMainDisplay) {
  TERVALON_START_X_SERVER(server, 1024, 768);
  x11::X11Screen screen(server.name());
  auto list = displays_of(screen);
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 1u);
  const DisplayDesc& d = list->front();
  EXPECT_EQ(d.name, "Main display");
  EXPECT_TRUE(d.primary);
  EXPECT_EQ(d.width, 1024u);
  EXPECT_EQ(d.height, 768u);
  EXPECT_EQ(d.bounds, (Bounds{0, 0, 1024, 768}));
  EXPECT_EQ(d.scale, 1.0f);
}

TEST(X11Screen, ListsRandrMonitorsWithTheirSizes) {
  TERVALON_START_X_SERVER(server, 1600, 900);
  Painter p = painter_for(server);
  Atom left = p.add_monitor("TV-LEFT", 0, 0, 1000, 900);
  Atom right = p.add_monitor("TV-RIGHT", 1000, 100, 600, 400);
  x11::X11Screen screen(server.name());
  auto list = displays_of(screen);
  ASSERT_TRUE(list) << list.error().to_string();
  std::map<std::uint32_t, DisplayDesc> by_id;
  for (auto& d : *list) by_id[d.id] = d;
  ASSERT_TRUE(by_id.contains(left));
  ASSERT_TRUE(by_id.contains(right));
  EXPECT_EQ(by_id[left].bounds, (Bounds{0, 0, 1000, 900}));
  EXPECT_EQ(by_id[right].bounds, (Bounds{1000, 100, 600, 400}));
  EXPECT_EQ(by_id[right].width, 600u);
  EXPECT_EQ(by_id[right].height, 400u);
  // Exactly one main display, and the others are named by position.
  int mains = 0;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& d = (*list)[i];
    if (d.primary) {
      ++mains;
      EXPECT_EQ(d.name, "Main display");
    } else {
      EXPECT_EQ(d.name, fmt::format("Display {}", i + 1));
    }
  }
  EXPECT_EQ(mains, 1);
}

TEST(X11Screen, FallsBackToXineramaScreens) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: no X11 to test against";
  auto server = PrivateServer::start_with({"-extension", "RANDR", "+xinerama", "-screen", "0",
                                           "640x480x24", "-screen", "1", "320x240x24"});
  ASSERT_TRUE(server) << server.error().to_string();
  x11::X11Screen screen(server->name());
  auto list = displays_of(screen);
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Main display");
  EXPECT_EQ((*list)[0].bounds, (Bounds{0, 0, 640, 480}));
  EXPECT_EQ((*list)[1].name, "Display 2");
  // (Xvfb puts every screen at the origin; only the sizes tell them apart.)
  EXPECT_EQ((*list)[1].bounds.width, 320);
  EXPECT_EQ((*list)[1].bounds.height, 240);
  EXPECT_EQ((*list)[1].width, 320u);
  EXPECT_NE((*list)[0].id, (*list)[1].id);
  Painter p = painter_for(*server);
  p.window(0, 0, 640, 480, 0x00ff00);
  auto cap = open_on(screen, (*list)[1].id, {.max_width = 320, .fps = 10});
  ASSERT_TRUE(cap) << cap.error().to_string();
  Frame f = one_frame(**cap);
  ASSERT_EQ(f.width, 320u);
  EXPECT_EQ(pixel(f, 100, 100), (std::array<int, 4>{0, 255, 0, 255}));
}

TEST(X11Screen, CapturesWhatIsOnScreen) {
  TERVALON_START_X_SERVER(server, 800, 600);
  Painter p = painter_for(server);
  p.window(0, 0, 800, 600, 0x000000);
  p.window(100, 50, 200, 100, 0xff0000);   // red
  p.window(300, 50, 200, 100, 0x00ff00);   // green
  p.window(100, 150, 400, 100, 0x2040c0);  // a mixed colour
  x11::X11Screen screen(server.name());
  auto list = displays_of(screen);
  ASSERT_TRUE(list && !list->empty());

  auto cap = open_on(screen, list->front().id, {.max_width = 4000, .fps = 30, .show_cursor = false});
  ASSERT_TRUE(cap) << cap.error().to_string();
  Frame f = one_frame(**cap);
  ASSERT_EQ(f.width, 800u);
  ASSERT_EQ(f.height, 600u);
  ASSERT_EQ(f.stride, 800u * 4);
  ASSERT_EQ(f.data.size(), 800u * 600 * 4);
  // BGRA byte order, opaque.
  EXPECT_EQ(pixel(f, 150, 100), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(f, 350, 100), (std::array<int, 4>{0, 255, 0, 255}));
  EXPECT_EQ(pixel(f, 300, 200), (std::array<int, 4>{0xc0, 0x40, 0x20, 255}));
  EXPECT_EQ(pixel(f, 10, 10), (std::array<int, 4>{0, 0, 0, 255}));
  // Edges land where the windows are.
  EXPECT_EQ(pixel(f, 99, 100), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(pixel(f, 100, 100), (std::array<int, 4>{0, 0, 255, 255}));

  // Scaled to half the width: the same picture at half size.
  auto half = open_on(screen, list->front().id, {.max_width = 400, .fps = 30, .show_cursor = false});
  ASSERT_TRUE(half) << half.error().to_string();
  Frame h = one_frame(**half);
  ASSERT_EQ(h.width, 400u);
  ASSERT_EQ(h.height, 300u);
  EXPECT_EQ(pixel(h, 75, 50), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(h, 175, 50), (std::array<int, 4>{0, 255, 0, 255}));
  EXPECT_EQ(pixel(h, 150, 100), (std::array<int, 4>{0xc0, 0x40, 0x20, 255}));
}

TEST(X11Screen, CapturesOneMonitorAtItsOffset) {
  TERVALON_START_X_SERVER(server, 1200, 600);
  Painter p = painter_for(server);
  p.window(0, 0, 1200, 600, 0x000000);
  p.window(600, 0, 600, 600, 0x0000ff);  // blue fills the right monitor
  p.window(650, 20, 10, 10, 0xffffff);   // a white marker 50, 20 into it
  Atom right = p.add_monitor("TV-RIGHT", 600, 0, 600, 600);
  p.add_monitor("TV-LEFT", 0, 0, 600, 600);
  x11::X11Screen screen(server.name());
  auto cap = open_on(screen, static_cast<std::uint32_t>(right), {.max_width = 600, .fps = 10});
  ASSERT_TRUE(cap) << cap.error().to_string();
  Frame f = one_frame(**cap);
  ASSERT_EQ(f.width, 600u);
  EXPECT_EQ(pixel(f, 0, 0), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(f, 55, 25), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(f, 45, 25), (std::array<int, 4>{255, 0, 0, 255}));
}

TEST(X11Screen, DrawsTheCursorOnlyWhenAsked) {
  TERVALON_START_X_SERVER(server, 400, 300);
  Painter p = painter_for(server);
  Window white = p.window(0, 0, 400, 300, 0xffffff);
  Cursor arrow = XCreateFontCursor(p.c.get(), 68);  // XC_left_ptr
  XDefineCursor(p.c.get(), white, arrow);
  XWarpPointer(p.c.get(), None, p.c.root(), 0, 0, 0, 0, 200, 150);
  XSync(p.c.get(), False);
  x11::X11Screen screen(server.name());
  auto list = displays_of(screen);
  ASSERT_TRUE(list && !list->empty());

  auto count_dark = [](const Frame& f) {
    int dark = 0;
    for (std::uint32_t y = 140; y < 180; ++y) {
      for (std::uint32_t x = 190; x < 230; ++x) dark += pixel(f, x, y)[0] < 128;
    }
    return dark;
  };
  auto plain = open_on(screen, list->front().id, {.max_width = 400, .fps = 10, .show_cursor = false});
  ASSERT_TRUE(plain);
  EXPECT_EQ(count_dark(one_frame(**plain)), 0);
  auto with = open_on(screen, list->front().id, {.max_width = 400, .fps = 10, .show_cursor = true});
  ASSERT_TRUE(with);
  EXPECT_GT(count_dark(one_frame(**with)), 10);
}

TEST(X11Screen, PacesFramesToTheWantedRate) {
  TERVALON_START_X_SERVER(server, 320, 240);
  // A screen that changes every few milliseconds: only the pacing keeps frames apart.
  Painter p = painter_for(server);
  Flicker flicker(p, 320, 240);
  x11::X11Screen screen(server.name());
  auto list = displays_of(screen);
  ASSERT_TRUE(list && !list->empty());

  // fps 0 counts as 1: nothing more within a short time. (Only a reader held up for most of a
  // second gets the next frame here, a second after the last.)
  auto slow = open_on(screen, list->front().id, {.max_width = 320, .fps = 0});
  ASSERT_TRUE(slow);
  const Frame last = one_frame(**slow);
  auto next = (*slow)->next_frame(300ms);
  ASSERT_TRUE(next);
  if (next->has_value()) EXPECT_GE((*next)->captured_at - last.captured_at, 1s);

  // 10 per second: never two frames closer than 100 ms, not one per change (some three
  // hundred a second); and while the reader keeps up, at that rate rather than slower.
  auto ten = open_on(screen, list->front().id, {.max_width = 320, .fps = 10});
  ASSERT_TRUE(ten);
  std::vector<std::chrono::steady_clock::time_point> taken;
  while (taken.size() < 11) taken.push_back(one_frame(**ten).captured_at);
  auto closest = std::chrono::steady_clock::duration::max();
  for (std::size_t i = 1; i < taken.size(); ++i) {
    EXPECT_GE(taken[i] - taken[i - 1], 100ms) << "frame " << i;
    closest = std::min(closest, taken[i] - taken[i - 1]);
  }
  EXPECT_LT(closest, 200ms);
}

TEST(X11Screen, AStillScreenGivesNoNewFrames) {
  TERVALON_START_X_SERVER(server, 320, 240);
  Painter p = painter_for(server);
  p.window(0, 0, 320, 240, 0x000000);
  x11::X11Screen screen(server.name());
  auto list = displays_of(screen);
  ASSERT_TRUE(list && !list->empty());
  for (bool cursor : {false, true}) {
    auto cap = open_on(screen, list->front().id, {.max_width = 320, .fps = 60, .show_cursor = cursor});
    ASSERT_TRUE(cap);
    one_frame(**cap);
    auto still = (*cap)->next_frame(200ms);
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value()) << "cursor " << cursor;
    p.window(10, 10, 20, 20, 0xffffff);
    Frame changed = one_frame(**cap);
    EXPECT_EQ(pixel(changed, 15, 15), (std::array<int, 4>{255, 255, 255, 255}));
    auto again = (*cap)->next_frame(100ms);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    // The pointer moving counts as a change only when the cursor is drawn.
    XWarpPointer(p.c.get(), None, p.c.root(), 0, 0, 0, 0, 100 + cursor * 50, 100);
    XSync(p.c.get(), False);
    // Waited for where a frame must come; a short look where none may.
    auto moved = (*cap)->next_frame(cursor ? 60s : 300ms);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->has_value(), cursor);
  }
}

// The first change after a still moment is taken as soon as the server reports it, not at the
// next tick of the frame rate; a change within a frame period of the last frame waits for the
// period's end, so the rate stays at the wanted one.
TEST(X11Screen, AChangeAfterAStillMomentIsTakenAtOnce) {
  TERVALON_START_X_SERVER(server, 320, 240);
  Painter p = painter_for(server);
  const Window w = p.window(0, 0, 320, 240, 0x000000);
  x11::X11Screen screen(server.name());
  auto list = displays_of(screen);
  ASSERT_TRUE(list && !list->empty());
  // Returns when the paint was asked for: the server may draw it before the round trip ends.
  const auto paint = [&](unsigned long rgb) {
    const auto asked = std::chrono::steady_clock::now();
    XSetWindowBackground(p.c.get(), w, rgb);
    XClearWindow(p.c.get(), w);
    XSync(p.c.get(), False);
    return asked;
  };
  constexpr auto period = 1s;  // one frame a second: the next tick is far from any change
  for (bool cursor : {false, true}) {
    SCOPED_TRACE(cursor ? "cursor drawn" : "no cursor");
    auto cap = open_on(screen, list->front().id, {.max_width = 320, .fps = 1, .show_cursor = cursor});
    ASSERT_TRUE(cap);
    const Frame first = one_frame(**cap);
    // The change comes while the reader waits, after more than a period of still screen.
    std::chrono::steady_clock::time_point painted;
    std::thread painter([&] {
      std::this_thread::sleep_until(first.captured_at + period + 300ms);
      painted = paint(0xffffff);
    });
    // One wait with a long limit: a reader that only looks again after a period would be late.
    auto got = (*cap)->next_frame(60s);
    painter.join();
    ASSERT_TRUE(got && got->has_value());
    const Frame woken = std::move(**got);
    EXPECT_EQ(pixel(woken, 5, 5), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_GE(woken.captured_at, painted);
    // A tick-driven capture would take it at the second tick after the first frame.
    EXPECT_LT(woken.captured_at, first.captured_at + 2 * period);

    // Right after a frame: the change waits out the period.
    paint(0x000000);
    const Frame paced = one_frame(**cap);
    EXPECT_EQ(pixel(paced, 5, 5), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_GE(paced.captured_at, woken.captured_at + period);
  }
}

// A screen that changes all the time, read as fast as the reader can: no two frames closer than
// the frame period, so never more than 30 a second at 30 fps.
TEST(X11Screen, ContinuousChangesNeverExceedTheFrameRate) {
  TERVALON_START_X_SERVER(server, 320, 240);
  Painter p = painter_for(server);
  Flicker flicker(p, 320, 240);
  x11::X11Screen screen(server.name());
  auto list = displays_of(screen);
  ASSERT_TRUE(list && !list->empty());
  auto cap = open_on(screen, list->front().id, {.max_width = 320, .fps = 30, .show_cursor = true});
  ASSERT_TRUE(cap);
  std::vector<std::chrono::steady_clock::time_point> taken;
  while (taken.size() < 45) taken.push_back(one_frame(**cap).captured_at);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / 30);
  for (std::size_t i = 1; i < taken.size(); ++i) EXPECT_GE(taken[i] - taken[i - 1], period) << "frame " << i;
}

TEST(X11Screen, VanishedMonitorIsDisplayNotFound) {
  TERVALON_START_X_SERVER(server, 1200, 600);
  Painter p = painter_for(server);
  Atom right = p.add_monitor("TV-RIGHT", 600, 0, 600, 600);
  p.add_monitor("TV-LEFT", 0, 0, 600, 600);
  x11::X11Screen screen(server.name());
  auto cap = open_on(screen, static_cast<std::uint32_t>(right), {.max_width = 600, .fps = 30});
  ASSERT_TRUE(cap) << cap.error().to_string();
  one_frame(**cap);
  XRRDeleteMonitor(p.c.get(), p.c.root(), right);
  XSync(p.c.get(), False);
  auto error = capture_error(**cap);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, CaptureError::display_not_found(static_cast<std::uint32_t>(right)));
  // Opening it again says the same.
  auto again = open_on(screen, static_cast<std::uint32_t>(right), {.max_width = 600, .fps = 30});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), fmt::format("display {} not found", right));
}

TEST(X11Screen, ClosedServerIsABackendError) {
  TERVALON_START_X_SERVER(server, 320, 240);
  x11::X11Screen screen(server.name());
  auto list = displays_of(screen);
  ASSERT_TRUE(list && !list->empty());
  auto cap = open_on(screen, list->front().id, {.max_width = 320, .fps = 30});
  ASSERT_TRUE(cap);
  one_frame(**cap);
  server.kill();
  auto error = capture_error(**cap);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), CaptureError::Kind::Backend);
  EXPECT_EQ(error->to_string(), "the X server connection was lost");
  // (Opening the same name again is not tried: a parallel test's server may take the number.)
  x11::X11Screen nowhere(":9997");
  auto reopened = displays_of(nowhere);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().to_string(), "cannot open the X display :9997");
}

TEST(X11Screen, LeavesThisProcessesHiddenWindowsOut) {
  TERVALON_START_X_SERVER(server, 640, 480);
  Painter p = painter_for(server);
  p.window(0, 0, 640, 480, 0x3366cc);      // the desktop
  p.window(100, 100, 200, 100, 0xff0000);  // a program's window
  const std::string title = "Tervalon privacy test";
  p.window(0, 0, 640, 480, 0x000000, title.c_str());  // the dark privacy window over all
  x11::X11Screen screen(server.name());
  auto list = displays_of(screen);
  ASSERT_TRUE(list && !list->empty());
  const CaptureOptions options{.max_width = 640, .fps = 30};
  auto no_sleep = [](std::chrono::milliseconds) {};

  set_hidden_windows(std::nullopt);
  auto plain = open_on(screen, list->front().id, options, no_sleep);
  ASSERT_TRUE(plain);
  Frame dark = one_frame(**plain);
  EXPECT_EQ(pixel(dark, 150, 150), (std::array<int, 4>{0, 0, 0, 255}));

  set_hidden_windows(title);
  auto hidden = open_on(screen, list->front().id, options, no_sleep);
  ASSERT_TRUE(hidden) << hidden.error().to_string();
  Frame f = one_frame(**hidden);
  EXPECT_EQ(pixel(f, 150, 150), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(f, 10, 10), (std::array<int, 4>{0xcc, 0x66, 0x33, 255}));
  // A window opened later shows up in the next frame.
  p.window(400, 300, 50, 50, 0x00ff00);
  Frame later = one_frame(**hidden);
  EXPECT_EQ(pixel(later, 420, 320), (std::array<int, 4>{0, 255, 0, 255}));
  // The local screen stays dark meanwhile.
  XImage* local = XGetImage(p.c.get(), p.c.root(), 150, 150, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(XGetPixel(local, 0, 0) & 0xffffff, 0u);
  XDestroyImage(local);
  set_hidden_windows(std::nullopt);
}

TEST(X11Screen, ListsThisProcessesTitledWindows) {
  TERVALON_START_X_SERVER(server, 320, 240);
  Painter p = painter_for(server);
  Window w = p.window(0, 0, 50, 50, 0x000000, "Tervalon privacy screen \u00e9");
  // _NET_WM_NAME in UTF-8, as toolkits set it, wins over WM_NAME.
  const std::string utf8 = "Privat \u2603";
  Window v = p.window(60, 0, 50, 50, 0x000000, "other");
  XChangeProperty(p.c.get(), v, p.c.atom("_NET_WM_NAME"), p.c.atom("UTF8_STRING"), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(utf8.data()),
                  static_cast<int>(utf8.size()));
  XSync(p.c.get(), False);
  x11::X11Screen screen(server.name());
  auto content = screen.content();
  ASSERT_TRUE(content) << content.error().to_string();
  auto it = std::ranges::find_if(content->windows,
                                 [&](const SourceWindow& s) { return s.id == w; });
  ASSERT_NE(it, content->windows.end());
  EXPECT_EQ(it->title, "Tervalon privacy screen \u00e9");
  EXPECT_EQ(it->owner_pid, getpid());
  auto jt = std::ranges::find_if(content->windows,
                                 [&](const SourceWindow& s) { return s.id == v; });
  ASSERT_NE(jt, content->windows.end());
  EXPECT_EQ(jt->title, utf8);
}

}  // namespace
}  // namespace tervalon::capture
