// Watches what a display shows, for the real-window glass-to-glass bench.
//
//   pixel_watch find RRGGBB          the bounding box of the pixels of that colour (±24 a channel)
//                                    on the whole screen: "at X Y W H", or "none"
//   pixel_watch watch X Y W H        reads that area through shared memory as often as it can
//                                    (at most every 250 µs) until stdin closes; prints
//                                    "colour RRGGBB <unix µs>" whenever the area's mean colour
//                                    changes, then "reads <n> <seconds>"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long long unix_us() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
}

struct Rgb {
  int r, g, b;
};

Rgb pixel(const XImage* img, int x, int y) {
  const unsigned long p = XGetPixel(const_cast<XImage*>(img), x, y);
  return {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

int find(Display* d, const char* hex) {
  const unsigned long want = std::strtoul(hex, nullptr, 16);
  const Rgb c{int(want >> 16) & 0xff, int(want >> 8) & 0xff, int(want) & 0xff};
  const int w = DisplayWidth(d, DefaultScreen(d));
  const int h = DisplayHeight(d, DefaultScreen(d));
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, w, h, AllPlanes, ZPixmap);
  if (!img) return 1;
  int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (!near(pixel(img, x, y), c, 24)) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  XDestroyImage(img);
  if (x1 < 0)
    std::printf("none\n");
  else
    std::printf("at %d %d %d %d\n", x0, y0, x1 - x0 + 1, y1 - y0 + 1);
  return 0;
}

int watch(Display* d, int x, int y, int w, int h) {
  if (!XShmQueryExtension(d)) {
    std::fprintf(stderr, "the X server has no shared memory extension\n");
    return 1;
  }
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)), DefaultDepth(d, DefaultScreen(d)),
                                ZPixmap, nullptr, &shm, w, h);
  shm.shmid = shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shmctl(shm.shmid, IPC_RMID, nullptr);
  shm.readOnly = False;
  XShmAttach(d, &shm);
  XSync(d, False);

  const long long started = unix_us();
  long long reads = 0;
  Rgb shown{-100, -100, -100};
  pollfd in{STDIN_FILENO, POLLIN, 0};
  for (;;) {
    if (!XShmGetImage(d, DefaultRootWindow(d), img, x, y, AllPlanes)) return 1;
    const long long at = unix_us();
    ++reads;
    long r = 0, g = 0, b = 0;
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        const Rgb p = pixel(img, i, j);
        r += p.r;
        g += p.g;
        b += p.b;
      }
    }
    const Rgb mean{int(r / (w * h)), int(g / (w * h)), int(b / (w * h))};
    // Video noise moves a flat colour by a few steps; a new picture moves it far more.
    if (!near(mean, shown, 12)) {
      shown = mean;
      std::printf("colour %02x%02x%02x %lld\n", mean.r, mean.g, mean.b, at);
      std::fflush(stdout);
    }
    if (poll(&in, 1, 0) > 0) {
      char buf[64];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
    timespec pause{0, 250'000};
    nanosleep(&pause, nullptr);
  }
  std::printf("reads %lld %.3f\n", reads, double(unix_us() - started) / 1e6);
  XShmDetach(d, &shm);
  shmdt(shm.shmaddr);
  img->data = nullptr;
  XDestroyImage(img);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  int rc = 2;
  if (argc == 3 && std::strcmp(argv[1], "find") == 0) {
    rc = find(d, argv[2]);
  } else if (argc == 6 && std::strcmp(argv[1], "watch") == 0) {
    rc = watch(d, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  } else {
    std::fprintf(stderr, "usage: %s find RRGGBB | watch X Y W H\n", argv[0]);
  }
  XCloseDisplay(d);
  return rc;
}
