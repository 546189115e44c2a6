// A plain X window for end-to-end tests: painted one colour, it reports the clicks and keys it
// receives on stdout and repaints on request, telling when the new picture reached the server.
//
//   tervalon_e2e_xwindow WIDTH HEIGHT X Y RRGGBB
//   stdout: "ready", "button <n> <x> <y>", "key <keysym name>", "release <keysym name>",
//           "painted <unix µs>", "held <keysym name> ..."
//   stdin:  "colour RRGGBB" repaints in one colour; "page N RRGGBB" shows page N of small text
//           (the same picture on every run) with a box of that colour in the middle; "held" tells
//           the keys down on the server now; end of input closes the window.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "text_page.h"

namespace {

long long unix_us() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
}

unsigned long parse_colour(const char* hex) { return std::strtoul(hex, nullptr, 16) & 0xffffff; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT X Y RRGGBB\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  unsigned long colour = parse_colour(argv[5]);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = colour;
  // No window manager runs on the test display: the window places itself and stays on top.
  attrs.override_redirect = True;
  attrs.event_mask = ExposureMask | ButtonPressMask | KeyPressMask | KeyReleaseMask;
  const Window win = XCreateWindow(dpy, RootWindow(dpy, screen), std::atoi(argv[3]), std::atoi(argv[4]), width,
                                   height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy, win);
  XSync(dpy, False);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  // Pages are drawn here, sent to a pixmap, then copied to the window in one request, so the
  // screen never shows half a page.
  const tervalon::bench::TextPages pages;
  std::vector<char> page_pixels;
  Pixmap page_pixmap = None;
  bool showing_page = false;
  const auto paint = [&] {
    if (showing_page) {
      XCopyArea(dpy, page_pixmap, win, gc, 0, 0, width, height, 0, 0);
    } else {
      XSetForeground(dpy, gc, colour);
      XFillRectangle(dpy, win, gc, 0, 0, width, height);
    }
    // The round trip makes sure the server has drawn it before the time is taken.
    XSync(dpy, False);
  };
  const auto prepare_page = [&](std::uint32_t n, std::uint32_t box) {
    const int depth = DefaultDepth(dpy, screen);
    if (page_pixmap == None) {
      page_pixmap = XCreatePixmap(dpy, win, width, height, depth);
      page_pixels.resize(std::size_t(width) * height * 4);
    }
    pages.render(n, box, reinterpret_cast<std::uint8_t*>(page_pixels.data()), width, height,
                 std::size_t(width) * 4);
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), depth, ZPixmap, 0, page_pixels.data(),
                               width, height, 32, width * 4);
    XPutImage(dpy, page_pixmap, gc, img, 0, 0, 0, 0, width, height);
    img->data = nullptr;  // the pixels are ours
    XDestroyImage(img);
  };
  // Wait for the map, then take the keyboard focus so typed keys come here.
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == Expose) break;
  }
  XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
  paint();
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == Expose) paint();
      if (ev.type == ButtonPress) std::printf("button %u %d %d\n", ev.xbutton.button, ev.xbutton.x, ev.xbutton.y);
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        const KeySym sym = XLookupKeysym(&ev.xkey, 0);
        const char* name = XKeysymToString(sym);
        std::printf("%s %s\n", ev.type == KeyPress ? "key" : "release", name ? name : "?");
      }
      std::fflush(stdout);
    }
    if (poll(fds, 2, -1) < 0) break;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[256];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
      for (auto nl = line.find('\n'); nl != std::string::npos; nl = line.find('\n')) {
        const std::string cmd = line.substr(0, nl);
        line.erase(0, nl + 1);
        unsigned page = 0;
        char box[7] = {};
        if (cmd.rfind("colour ", 0) == 0) {
          colour = parse_colour(cmd.c_str() + 7);
          showing_page = false;
        } else if (std::sscanf(cmd.c_str(), "page %u %6s", &page, box) == 2) {
          prepare_page(page, static_cast<std::uint32_t>(parse_colour(box)));
          showing_page = true;
        } else if (cmd == "held") {
          char keys[32];
          XQueryKeymap(dpy, keys);
          std::string names = "held";
          for (int code = 0; code < 256; ++code) {
            if (!(keys[code / 8] & (1 << (code % 8)))) continue;
            const char* name = XKeysymToString(XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), 0, 0));
            names += ' ';
            names += name ? name : "?";
          }
          std::printf("%s\n", names.c_str());
          std::fflush(stdout);
          continue;
        } else {
          continue;
        }
        paint();
        std::printf("painted %lld\n", unix_us());
        std::fflush(stdout);
      }
    }
  }
  if (page_pixmap != None) XFreePixmap(dpy, page_pixmap);
  XFreeGC(dpy, gc);
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  return 0;
}
