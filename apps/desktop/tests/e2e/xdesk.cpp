// The monitors of a test display and a look at what the display shows, for end-to-end tests.
// RandR monitors set by a client last as long as its connection, so this program stays running
// while the test needs them and answers questions about the screen on the way.
//
//   tervalon_e2e_xdesk NAME:WxH+X+Y[:output] ...
//     ":output" gives the monitor the display's first output, as a monitor of its own screen;
//     without it the monitor has none, like one added with `xrandr --setmonitor ... none`.
//   stdout: "ready <monitors as the server lists them>" once set, then one answer per question.
//   stdin:
//     "look X Y W H RRGGBB" -> "look <pixels> <dark> <like RRGGBB>": of the pixels in the
//         rectangle, how many are dark (every channel <= 0x20) and how many are within 24 of the
//         colour in every channel.
//     "find RRGGBB" -> "found X Y W H" or "found none": the bounding box of the pixels like
//       that colour on the whole screen.
//     "titled TEXT" -> "titled WxH+X+Y/<override redirect 0|1> ...": the viewable top-level
//         windows with that title, sorted.
//     "monitors" -> "monitors <monitors as the server lists them>".
//   End of input ends the program and with it the monitors.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::optional<std::string> title_of(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &items, &after,
                         &data) == Success &&
      data && format == 8) {
    out = std::string(reinterpret_cast<char*>(data), items);
  }
  if (data) XFree(data);
  if (out) return out;
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

std::string monitors_text(Display* d) {
  int n = 0;
  XRRMonitorInfo* ms = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  std::ostringstream out;
  for (int i = 0; i < n; ++i) {
    char* name = XGetAtomName(d, ms[i].name);
    out << (i ? " " : "") << (name ? name : "?") << ':' << ms[i].width << 'x' << ms[i].height
        << '+' << ms[i].x << '+' << ms[i].y;
    if (name) XFree(name);
  }
  if (ms) XRRFreeMonitors(ms);
  return out.str();
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Whether a pixel is within 24 of the colour in each channel.
bool near_colour(unsigned long p, unsigned long want) {
  for (int shift : {16, 8, 0}) {
    const int c = static_cast<int>((p >> shift) & 0xff);
    const int t = static_cast<int>((want >> shift) & 0xff);
    if (std::abs(c - t) > 24) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  // Windows may go away while they are looked at.
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  for (int i = 1; i < argc; ++i) {
    char name[64] = {};
    int w = 0, h = 0, x = 0, y = 0;
    char tail[16] = {};
    const int got = std::sscanf(argv[i], "%63[^:]:%dx%d+%d+%d:%15s", name, &w, &h, &x, &y, tail);
    if (got < 5 || (got == 6 && std::strcmp(tail, "output") != 0)) {
      std::fprintf(stderr, "bad monitor %s\n", argv[i]);
      return 2;
    }
    const bool with_output = got == 6;
    if (with_output && (!res || res->noutput < 1)) {
      std::fprintf(stderr, "the display has no output\n");
      return 1;
    }
    XRRMonitorInfo* m = XRRAllocateMonitor(d, with_output ? 1 : 0);
    m->name = XInternAtom(d, name, False);
    m->x = x;
    m->y = y;
    m->width = w;
    m->height = h;
    m->mwidth = w / 4;
    m->mheight = h / 4;
    if (with_output) m->outputs[0] = res->outputs[0];
    XRRSetMonitor(d, root, m);
    XRRFreeMonitors(m);
  }
  if (res) XRRFreeScreenResources(res);
  XSync(d, False);
  std::printf("ready %s\n", monitors_text(d).c_str());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "look") {
      int x = 0, y = 0, w = 0, h = 0;
      std::string hex;
      in >> x >> y >> w >> h >> hex;
      const unsigned long want = std::strtoul(hex.c_str(), nullptr, 16);
      long pixels = 0, dark = 0, like = 0;
      if (XImage* img = XGetImage(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                  AllPlanes, ZPixmap)) {
        for (int py = 0; py < h; ++py) {
          for (int px = 0; px < w; ++px) {
            const unsigned long p = XGetPixel(img, px, py);
            int low = 0;
            for (int shift : {16, 8, 0}) low += static_cast<int>((p >> shift) & 0xff) <= 0x20;
            ++pixels;
            dark += low == 3;
            like += near_colour(p, want);
          }
        }
        XDestroyImage(img);
      }
      std::printf("look %ld %ld %ld\n", pixels, dark, like);
    } else if (cmd == "find") {
      std::string hex;
      in >> hex;
      const unsigned long want = std::strtoul(hex.c_str(), nullptr, 16);
      const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
      int x0 = w, y0 = h, x1 = -1, y1 = -1;
      if (XImage* img = XGetImage(d, root, 0, 0, w, h, AllPlanes, ZPixmap)) {
        for (int py = 0; py < h; ++py) {
          for (int px = 0; px < w; ++px) {
            if (!near_colour(XGetPixel(img, px, py), want)) continue;
            x0 = std::min(x0, px);
            y0 = std::min(y0, py);
            x1 = std::max(x1, px);
            y1 = std::max(y1, py);
          }
        }
        XDestroyImage(img);
      }
      if (x1 < 0) std::printf("found none\n");
      else std::printf("found %d %d %d %d\n", x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    } else if (cmd == "titled") {
      std::string title;
      std::getline(in >> std::ws, title);
      std::vector<std::string> found;
      Window r = 0, parent = 0;
      Window* children = nullptr;
      unsigned n = 0;
      if (XQueryTree(d, root, &r, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
          XWindowAttributes a{};
          if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
          if (title_of(d, children[i]) != title) continue;
          found.push_back(std::to_string(a.width) + "x" + std::to_string(a.height) + "+" +
                          std::to_string(a.x) + "+" + std::to_string(a.y) + "/" +
                          (a.override_redirect ? "1" : "0"));
        }
        if (children) XFree(children);
      }
      std::sort(found.begin(), found.end());
      std::string joined;
      for (const auto& f : found) joined += " " + f;
      std::printf("titled%s\n", joined.c_str());
    } else if (cmd == "monitors") {
      std::printf("monitors %s\n", monitors_text(d).c_str());
    } else {
      std::printf("unknown %s\n", cmd.c_str());
    }
    std::fflush(stdout);
  }
  XCloseDisplay(d);
  return 0;
}
