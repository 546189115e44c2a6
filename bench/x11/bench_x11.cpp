// Costs of the X11 device layers on a private Xvfb (1920x1080): frames per second of the screen
// capture at full size, scaled, with the cursor and while leaving a window out; injected pointer
// moves per second as a client receives them; clipboard transfer speed through the selection
// (INCR) between two of our pasteboards.
//
//   bench_x11 [--frames N]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "private_server.h"
#include "tervalon/capture/capture.h"
#include "tervalon/capture/screen_source.h"
#include "tervalon/clipboard/clipboard.h"
#include "tervalon/clipboard/x11_pasteboard.h"
#include "tervalon/input/injector.h"
#include "tervalon/input/system.h"
#include "tervalon/x11/connection.h"
#include "x11_screen.h"

using namespace tervalon;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Maps a plain coloured window on top of the others. Override-redirect keeps a window manager from
// moving or decorating it, so it lies exactly where asked.
Window paint(x11::Connection& c, int x, int y, int w, int h, unsigned long rgb, const char* title) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = rgb;
  Window win = XCreateWindow(c.get(), c.root(), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  if (title) {
    XStoreName(c.get(), win, title);
    // Xlib takes format 32 property data as an array of longs, even where a long has 64 bits; a
    // 32-bit variable here would be read past its end.
    unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(c.get(), win, c.atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  XMapRaised(c.get(), win);
  // Waits until the server has processed the requests, so the window exists for other connections
  // too.
  XSync(c.get(), False);
  return win;
}

// Something on screen changes before every frame (a still screen gives no frames).
struct Ticker {
  // Not owned: the connection must outlive the ticker.
  x11::Connection* c;
  Window window;
  unsigned long n = 0;
  void tick() {
    // Consecutive colours differ: 0x010203, then 0x020406, with the mask keeping 24 bits. A new
    // background shows only once the window is cleared, hence the next call.
    XSetWindowBackground(c->get(), window, (++n * 0x010203) & 0xffffff);
    XClearWindow(c->get(), window);
    XFlush(c->get());
  }
};

// Opens a capture with the given options and times next_frame until `frames` pictures have
// arrived, then prints one row. An error ends this row only, and main goes on with the next.
void bench_capture(capture::ScreenSource& screen, Ticker& ticker, std::uint32_t id,
                   const char* label, capture::CaptureOptions options, int frames) {
  // The wait function does nothing, so the capture is not slowed by pacing.
  auto cap = capture::open_on(screen, id, options, [](std::chrono::milliseconds) {});
  if (!cap) {
    std::printf("%-34s failed: %s\n", label, cap.error().to_string().c_str());
    return;
  }
  std::vector<double> times;
  std::uint32_t w = 0, h = 0;
  auto start = Clock::now();
  while (static_cast<int>(times.size()) < frames) {
    ticker.tick();
    // Started after the tick, so the time per frame leaves out the drawing requests; the overall
    // frames/s includes them.
    auto t = Clock::now();
    auto f = (*cap)->next_frame(std::chrono::milliseconds(100));
    if (!f) {
      std::printf("%-34s error: %s\n", label, f.error().to_string().c_str());
      return;
    }
    // No picture came within the timeout: tick again without counting it. The lost time still
    // lowers frames/s.
    if (!*f) continue;
    w = (*f)->width;
    h = (*f)->height;
    times.push_back(ms_since(t));
  }
  double total = ms_since(start);
  std::sort(times.begin(), times.end());
  // With 200 frames the sorted times are read at index 100 for the median and 198 for p99.
  std::printf("%-34s %4ux%-4u  median %6.2f ms  p99 %6.2f ms  %6.1f frames/s\n", label, w, h,
              times[times.size() / 2], times[times.size() * 99 / 100], frames * 1000.0 / total);
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    // The minimum of 10 also keeps the quarter-length run below at 2 frames or more, so
    // bench_capture always has times to index.
    if (std::string(argv[i]) == "--frames") frames = std::max(10, std::atoi(argv[i + 1]));
  }
  auto server = x11::testing::PrivateServer::start(1920, 1080);
  if (!server) {
    std::printf("cannot start Xvfb: %s\n", server.error().to_string().c_str());
    return 1;
  }
  auto c = x11::Connection::open(server->name());
  if (!c) return 1;
  paint(*c, 0, 0, 1920, 1080, 0x204060, nullptr);
  // Overlapping windows in ever lighter greys, from 0x101010 to 0xc0c0c0. The last one ends at x
  // 1560, well clear of the ticker's window at 1800.
  for (int i = 0; i < 12; ++i) paint(*c, 60 * i, 40 * i, 900, 600, 0x101010 * (i + 1), nullptr);
  Ticker ticker{&*c, paint(*c, 1800, 1000, 40, 40, 0, nullptr)};
  // Puts the pointer at a fixed place on the screen, so the run with the cursor has one to draw.
  XWarpPointer(c->get(), None, c->root(), 0, 0, 0, 0, 800, 500);
  XSync(c->get(), False);

  capture::x11::X11Screen screen(server->name());
  auto list = capture::displays_of(screen);
  if (!list || list->empty()) return 1;
  const std::uint32_t id = list->front().id;
  std::printf("screen capture (XShm), %d frames each, unpaced, a small change before each:\n",
              frames);
  // 1920 is the screen's own width, so this row involves no scaling; the next two shrink the
  // picture.
  bench_capture(screen, ticker, id, "full size", {.max_width = 1920, .fps = 1000}, frames);
  bench_capture(screen, ticker, id, "scaled to 1280 (bilinear)",
                {.max_width = 1280, .fps = 1000}, frames);
  bench_capture(screen, ticker, id, "scaled to 960 (box)", {.max_width = 960, .fps = 1000},
                frames);
  bench_capture(screen, ticker, id, "full size with cursor",
                {.max_width = 1920, .fps = 1000, .show_cursor = true}, frames);
  // Covers the whole screen, and its title is the one given to set_hidden_windows, which makes it
  // the window to leave out.
  paint(*c, 0, 0, 1920, 1080, 0, "bench privacy");
  capture::set_hidden_windows("bench privacy");
  // A quarter of the frames, 50 by default.
  bench_capture(screen, ticker, id, "full size, one window left out",
                {.max_width = 1920, .fps = 1000}, frames / 4);
  capture::set_hidden_windows(std::nullopt);

  // Injection: moves until the last one has reached a client.
  {
    // The painted windows select no pointer events, so motion over them propagates up to the root
    // window. The sync puts the selection in force before the first move is injected.
    XSelectInput(c->get(), c->root(), PointerMotionMask);
    XSync(c->get(), False);
    auto poster = input::x11_poster(server->name());
    if (!poster) return 1;
    input::PostingInjector inj(std::move(*poster));
    const int moves = 5000;
    auto start = Clock::now();
    // x changes with every step, so no move repeats the position before it; a pointer that stays
    // put would give no motion event to count.
    for (int i = 0; i < moves; ++i) (void)inj.move_to(100 + i % 1000, 100 + i % 700);
    int seen = 0;
    while (seen < moves && ms_since(start) < 20'000) {
      XEvent e;
      XNextEvent(c->get(), &e);
      // Other events are taken off the queue without being counted.
      seen += e.type == MotionNotify;
    }
    // Spans both the injecting and the receiving, and the rate is based on the moves seen, not on
    // those sent.
    double total = ms_since(start);
    std::printf("injection: %d pointer moves delivered in %.1f ms (%.0f moves/s)\n", seen, total,
                seen * 1000.0 / total);
  }

  // Clipboard: one pasteboard owns, another reads.
  {
    auto owner = clipboard::x11_pasteboard(server->name());
    auto reader = clipboard::x11_pasteboard(server->name());
    if (!owner || !reader) return 1;
    for (std::size_t mb : {1, 16}) {
      std::string text(mb << 20, 'x');
      // Every 37th byte gets a letter that depends on its position, such as 'l' at 37, so the
      // comparison below can notice pieces that are lost or out of order, which a run of equal
      // bytes would hide.
      for (std::size_t i = 0; i < text.size(); i += 37) text[i] = char('a' + i % 26);
      if (!(*owner)->write_text(text)) return 1;
      // Started after write_text, so only the reader's side of the transfer is timed.
      auto start = Clock::now();
      auto got = (*reader)->read_text();
      double total = ms_since(start);
      if (!got || *got != text) {
        std::printf("clipboard: %zu MiB read failed\n", mb);
        continue;
      }
      // For example, 16 MiB in 80 ms is 200 MiB/s.
      std::printf("clipboard: %2zu MiB text through the selection in %7.1f ms (%.0f MiB/s)\n", mb,
                  total, mb * 1000.0 / total);
    }
  }
  return 0;
}
