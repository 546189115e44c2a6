#include "tervalon/x11/xlib.h"

#include <sys/ipc.h>
#include <poll.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "tervalon/base/log.h"
#include "x11_pixels.h"
#include "x11_screen.h"

namespace tervalon::capture::x11 {

using tervalon::x11::Connection;

namespace {

// Check the layout this often, so a vanished or resized display is noticed within a second.
constexpr auto kLayoutCheck = std::chrono::milliseconds(500);

SourceDisplay make_display(std::uint32_t id, int x, int y, int w, int h) {
  SourceDisplay d;
  d.id = id;
  d.bounds = {double(x), double(y), double(w), double(h)};
  // X has no separate point space: global coordinates are pixels.
  d.point_width = static_cast<std::uint32_t>(std::max(w, 0));
  d.point_height = static_cast<std::uint32_t>(std::max(h, 0));
  d.mode_size = PixelSize{d.point_width, d.point_height};
  return d;
}

std::optional<std::string> text_property(Connection& c, Window w, Atom property, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(c.get(), w, property, 0, 1024, False, type, &actual, &format, &items,
                         &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (data && actual == type && format == 8) out.emplace(reinterpret_cast<char*>(data), items);
  if (data) XFree(data);
  return out;
}

// WM_NAME in whatever encoding the client chose (STRING, COMPOUND_TEXT, UTF8_STRING), as UTF-8.
std::optional<std::string> wm_name(Connection& c, Window w) {
  XTextProperty prop{};
  if (!XGetWMName(c.get(), w, &prop) || !prop.value) return std::nullopt;
  std::optional<std::string> out;
  char** list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(c.get(), &prop, &list, &count) >= Success && list) {
    std::string joined;
    for (int i = 0; i < count; ++i) joined += list[i];
    out = std::move(joined);
    XFreeStringList(list);
  }
  XFree(prop.value);
  return out;
}

std::int64_t window_pid(Connection& c, Window w) {
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::int64_t pid = -1;
  if (XGetWindowProperty(c.get(), w, c.atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &actual,
                         &format, &items, &after, &data) == Success &&
      data && actual == XA_CARDINAL && format == 32 && items == 1) {
    pid = static_cast<std::int64_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

std::optional<SourceWindow> describe(Connection& c, Window w) {
  auto title = text_property(c, w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"));
  if (!title) title = wm_name(c, w);
  if (!title) return std::nullopt;
  return SourceWindow{static_cast<std::uint64_t>(w), *title, window_pid(c, w)};
}

}  // namespace

std::vector<SourceDisplay> list_displays(Connection& c, std::uint32_t& main_id) {
  Display* d = c.get();
  std::vector<SourceDisplay> out;
  main_id = 0;
  int opcode = 0, event_base = 0, error_base = 0, major = 0, minor = 0;
  // Asked through the core request first: libXrandr leaks its per-connection record on a
  // server without RandR.
  if (XQueryExtension(d, "RANDR", &opcode, &event_base, &error_base) &&
      XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, c.root(), True, &n);
    for (int i = 0; i < n; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      if (m.width <= 0 || m.height <= 0) continue;
      out.push_back(make_display(static_cast<std::uint32_t>(m.name), m.x, m.y, m.width, m.height));
      if (m.primary && main_id == 0) main_id = static_cast<std::uint32_t>(m.name);
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (out.empty() && XineramaIsActive(d)) {
    int n = 0;
    XineramaScreenInfo* screens = XineramaQueryScreens(d, &n);
    for (int i = 0; i < n; ++i) {
      const auto& s = screens[i];
      out.push_back(make_display(static_cast<std::uint32_t>(s.screen_number) + 1, s.x_org, s.y_org,
                                 s.width, s.height));
    }
    if (screens) XFree(screens);
  }
  if (out.empty()) {
    out.push_back(make_display(1, 0, 0, DisplayWidth(d, c.screen()), DisplayHeight(d, c.screen())));
  }
  c.take_error();
  // Without a primary monitor the one at the origin is the main display, as desktops treat it.
  if (main_id == 0) {
    auto origin = std::ranges::find_if(
        out, [](const SourceDisplay& s) { return s.bounds.x == 0 && s.bounds.y == 0; });
    main_id = origin != out.end() ? origin->id : out.front().id;
  }
  return out;
}

std::vector<SourceWindow> list_windows(Connection& c) {
  std::vector<SourceWindow> out;
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(c.get(), c.root(), &root_return, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    if (auto w = describe(c, children[i])) {
      out.push_back(std::move(*w));
      continue;
    }
    // A window manager's frame: the client window is one level down.
    Window* inner = nullptr;
    unsigned int m = 0;
    if (XQueryTree(c.get(), children[i], &root_return, &parent, &inner, &m)) {
      for (unsigned int j = 0; j < m; ++j) {
        if (auto w = describe(c, inner[j])) out.push_back(std::move(*w));
      }
      if (inner) XFree(inner);
    }
  }
  if (children) XFree(children);
  // Windows may vanish while we walk; their BadWindow errors mean nothing here.
  c.take_error();
  return out;
}

namespace {

CaptureError lost_server() { return CaptureError::backend("the X server connection was lost"); }

// One display's stream: frames are taken from the server when the reader asks, paced to the
// wanted rate, so the reader always gets the newest picture and nothing queues up.
class X11Capturer final : public Capturer {
 public:
  X11Capturer(Connection c, const StreamRequest& r) : c_(std::move(c)), request_(r) {
    interval_ = std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(r.fps, 1));
  }
  ~X11Capturer() override { release_image(); }

  CaptureResult<void> start() {
    Display* d = c_.get();
    int event_base = 0, error_base = 0;
    cursor_ok_ = XFixesQueryExtension(d, &event_base, &error_base);
    if (!request_.excluded.empty()) start_composite();
    start_damage();
    return make_image();
  }

  CaptureResult<std::optional<Frame>> next_frame(std::chrono::milliseconds timeout) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    if (last_ && !request_.reader_paces) {
      auto due = *last_ + interval_;
      if (due > deadline) {
        std::this_thread::sleep_until(deadline);
        return std::nullopt;
      }
      std::this_thread::sleep_until(due);
    }
    // A screen that did not change gives no new frame, as with the system's own capture: the
    // reader is woken by the next change (or pointer movement when the cursor is drawn).
    for (;;) {
      if (c_.lost()) return std::unexpected(lost_server());
      auto now = Clock::now();
      if (now >= next_check_) {
        next_check_ = now + kLayoutCheck;
        if (auto changed = check_layout(); !changed) return std::unexpected(changed.error());
      }
      if (!last_ || changed()) break;
      if (now >= deadline) return std::nullopt;
      // A notice Xlib read during a round trip (the pointer query) leaves the socket quiet: poll
      // would sleep through it until the next pointer check.
      if (XEventsQueued(c_.get(), QueuedAlready) > 0) continue;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<Clock::duration>(deadline - now, interval_));
      pollfd p{ConnectionNumber(c_.get()), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)));
    }
    last_ = Clock::now();
    const auto taken = *last_;
    if (damage_) XDamageSubtract(c_.get(), damage_, None, None);  // before the grab: no change lost
    dirty_ = false;
    if (!(composite_ ? compose() : grab())) {
      if (c_.lost()) return std::unexpected(lost_server());
      // A failed grab most often means the layout changed under us.
      if (auto changed = check_layout(); !changed) return std::unexpected(changed.error());
      return std::unexpected(CaptureError::backend(
          fmt::format("reading display {} from the X server failed", request_.display.id)));
    }
    if (request_.show_cursor && cursor_ok_) draw_cursor();
    Frame f;
    f.width = request_.width;
    f.height = request_.height;
    f.stride = std::size_t{f.width} * 4;
    f.data = std::move(spare_);
    spare_.clear();
    f.data.resize(f.stride * f.height);  // every byte is written by the scaler
    scale_bgra(source_view(), f.data.data(), f.width, f.height);
    f.captured_at = taken;
    return f;
  }

  void recycle(Frame frame) override {
    if (frame.data.capacity() >= std::size_t{request_.width} * request_.height * 4) {
      spare_ = std::move(frame.data);
    }
  }

 private:
  int sx() const { return static_cast<int>(request_.display.bounds.x); }
  int sy() const { return static_cast<int>(request_.display.bounds.y); }
  unsigned sw() const { return request_.display.mode_size->width; }
  unsigned sh() const { return request_.display.mode_size->height; }

  CaptureResult<void> make_image() {
    Display* d = c_.get();
    Visual* visual = DefaultVisual(d, c_.screen());
    const int depth = DefaultDepth(d, c_.screen());
    if (XShmQueryExtension(d)) {
      image_ = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_,
                               sw(), sh());
      if (image_) {
        shm_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * image_->height,
                            IPC_CREAT | 0600);
        if (shm_.shmid >= 0) {
          shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
          // Marked for removal at once: the segment goes away with the last detach, even if we
          // crash.
          shmctl(shm_.shmid, IPC_RMID, nullptr);
          if (shm_.shmaddr != reinterpret_cast<char*>(-1)) {
            shm_.readOnly = False;
            XShmAttach(d, &shm_);
            if (c_.sync_errors() == 0) {
              attached_ = true;
            } else {
              shmdt(shm_.shmaddr);  // a server on another host cannot share memory with us
            }
          }
        }
        if (!attached_) {
          image_->data = nullptr;
          XDestroyImage(image_);
          image_ = nullptr;
        }
      }
    }
    if (c_.lost()) return std::unexpected(lost_server());
    if (image_) return check_format();
    return {};  // XGetImage per frame
  }

  CaptureResult<void> check_format() {
    if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst ||
        image_->red_mask != 0xff0000 || image_->green_mask != 0xff00 || image_->blue_mask != 0xff) {
      return std::unexpected(CaptureError::backend(fmt::format(
          "unsupported X pixel format ({} bits per pixel, depth {})", image_->bits_per_pixel,
          image_->depth)));
    }
    return {};
  }

  void release_image() {
    if (!image_) return;
    if (attached_) {
      if (!c_.lost()) {
        XShmDetach(c_.get(), &shm_);
        c_.sync_errors();
      }
      shmdt(shm_.shmaddr);
      image_->data = nullptr;
    }
    XDestroyImage(image_);
    image_ = nullptr;
    attached_ = false;
  }

  bool grab() {
    Display* d = c_.get();
    if (attached_) {
      Bool ok = XShmGetImage(d, c_.root(), image_, sx(), sy(), AllPlanes);
      return c_.sync_errors() == 0 && ok && !c_.lost();
    }
    XImage* img = XGetImage(d, c_.root(), sx(), sy(), sw(), sh(), AllPlanes, ZPixmap);
    c_.take_error();
    if (!img) return false;
    if (image_) XDestroyImage(image_);
    image_ = img;
    if (!check_format()) return false;
    return true;
  }

  // The picture of this frame: the server's (XShm) or the composed one.
  std::uint8_t* source_pixels() {
    return composite_ ? composed_.data() : reinterpret_cast<std::uint8_t*>(image_->data);
  }
  std::size_t source_stride() const {
    return composite_ ? std::size_t{sw()} * 4 : static_cast<std::size_t>(image_->bytes_per_line);
  }
  PixelView source_view() { return {source_pixels(), sw(), sh(), source_stride()}; }

  void draw_cursor() {
    XFixesCursorImage* cur = XFixesGetCursorImage(c_.get());
    c_.take_error();
    if (!cur) return;
    pointer_x_ = cur->x;
    pointer_y_ = cur->y;
    // XFixes hands out longs; the ARGB value sits in the low 32 bits of each.
    cursor_.resize(std::size_t{cur->width} * cur->height);
    for (std::size_t i = 0; i < cursor_.size(); ++i) {
      cursor_[i] = static_cast<std::uint32_t>(cur->pixels[i]);
    }
    blend_cursor(source_pixels(), sw(), sh(), source_stride(), cursor_, cur->width, cur->height,
                 cur->x - cur->xhot - sx(), cur->y - cur->yhot - sy());
    XFree(cur);
  }

  // Changes are tracked through the Damage extension. Not with windows left out: changes
  // beneath them never reach the screen, so every frame is composed.
  void start_damage() {
    Display* d = c_.get();
    int error_base = 0;
    if (composite_ || !XDamageQueryExtension(d, &damage_event_, &error_base)) return;
    damage_ = XDamageCreate(d, c_.root(), XDamageReportNonEmpty);
    if (cursor_ok_ && request_.show_cursor) {
      XFixesSelectCursorInput(d, c_.root(), XFixesDisplayCursorNotifyMask);
    }
    if (c_.sync_errors() != 0) damage_ = 0;
  }

  bool changed() {
    if (!damage_) return true;
    Display* d = c_.get();
    int fixes_event = 0, fixes_error = 0;
    XFixesQueryExtension(d, &fixes_event, &fixes_error);
    bool damaged = false;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      damaged |= e.type == damage_event_ + XDamageNotify;
      if (cursor_ok_ && e.type == fixes_event + XFixesCursorNotify) dirty_ = true;
    }
    if (damaged) {
      // A notice may predate the last frame's subtraction: only a region left says "changed".
      XserverRegion parts = XFixesCreateRegion(d, nullptr, 0);
      XDamageSubtract(d, damage_, None, parts);
      int n = 0;
      XRectangle bounds;
      XRectangle* rects = XFixesFetchRegionAndBounds(d, parts, &n, &bounds);
      if (rects) XFree(rects);
      XFixesDestroyRegion(d, parts);
      if (n > 0) dirty_ = true;
    }
    if (request_.show_cursor && cursor_ok_) {
      Window root = 0, child = 0;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (XQueryPointer(d, c_.root(), &root, &child, &x, &y, &wx, &wy, &mask) &&
          (x != pointer_x_ || y != pointer_y_)) {
        pointer_x_ = x;
        pointer_y_ = y;
        dirty_ = true;
      }
    }
    return dirty_;
  }

  // Leaving windows out: the server keeps every top-level window's picture off screen
  // (automatic redirection, which still paints the screen as before), and each frame is put
  // together from those pictures without the hidden windows. Where a compositing manager
  // redirects the windows already, its redirection serves as well.
  void start_composite() {
    Display* d = c_.get();
    int event_base = 0, error_base = 0, major = 0, minor = 4;
    if (!XCompositeQueryExtension(d, &event_base, &error_base) ||
        !XCompositeQueryVersion(d, &major, &minor) || (major == 0 && minor < 2)) {
      log::get("capture")->warn(
          "the X server has no Composite extension; {} hidden window(s) stay in the picture",
          request_.excluded.size());
      return;
    }
    XCompositeRedirectSubwindows(d, c_.root(), CompositeRedirectAutomatic);
    c_.sync_errors();  // BadAccess: a compositing manager redirects them already
    // A window manager may have put a hidden window into a frame: leave the whole frame out.
    for (const SourceWindow& w : request_.excluded) {
      Window win = static_cast<Window>(w.id);
      for (int depth = 0; depth < 8 && win != 0; ++depth) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, win, &root, &parent, &children, &n)) break;
        if (children) XFree(children);
        if (parent == root || parent == 0) break;
        win = parent;
      }
      if (win != 0) hidden_.insert(win);
    }
    c_.take_error();
    composite_ = true;
  }

  // The display's picture from the windows' own pictures, bottom to top, hidden ones left out.
  // Uncovered areas are black.
  bool compose() {
    Display* d = c_.get();
    composed_.assign(std::size_t{sw()} * sh() * 4, 0);
    const std::size_t stride = std::size_t{sw()} * 4;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, c_.root(), &root, &parent, &children, &n)) return false;
    // Top down, windows hidden entirely behind opaque ones above them are skipped.
    struct Part {
      Window window;
      Visual* visual;
      int depth, wx, wy, x0, y0, x1, y1;
    };
    std::vector<Part> parts;
    Region covered = XCreateRegion();
    for (unsigned k = n; k-- > 0;) {
      Window w = children[k];
      if (hidden_.contains(w)) continue;
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.c_class == InputOnly) {
        continue;
      }
      // Outer rectangle (border included), clipped to the display.
      const int wx = a.x, wy = a.y;
      const int ww = a.width + 2 * a.border_width, wh = a.height + 2 * a.border_width;
      const int x0 = std::max(wx, sx()), y0 = std::max(wy, sy());
      const int x1 = std::min(wx + ww, sx() + int(sw())), y1 = std::min(wy + wh, sy() + int(sh()));
      if (x0 >= x1 || y0 >= y1) continue;
      if (XRectInRegion(covered, x0, y0, unsigned(x1 - x0), unsigned(y1 - y0)) == RectangleIn) {
        continue;
      }
      parts.push_back({w, a.visual, a.depth, wx, wy, x0, y0, x1, y1});
      if (a.depth != 32) {  // a window with alpha does not hide what is below it
        XRectangle r{short(x0), short(y0), static_cast<unsigned short>(x1 - x0),
                     static_cast<unsigned short>(y1 - y0)};
        XUnionRectWithRegion(&r, covered, covered);
      }
    }
    XDestroyRegion(covered);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      const auto [w, visual, depth, wx, wy, x0, y0, x1, y1] = *it;
      const unsigned pw = unsigned(x1 - x0), ph = unsigned(y1 - y0);
      Pixmap pixmap = XCompositeNameWindowPixmap(d, w);
      if (c_.sync_errors() != 0) continue;  // not redirected, or gone meanwhile
      XImage* part = nullptr;
      bool shared = false;
      if (attached_) {
        // The display-sized segment holds any clipped part; a header of the part's size over it.
        part = XShmCreateImage(d, visual, unsigned(depth), ZPixmap, shm_.shmaddr, &shm_, pw, ph);
        if (part && (!XShmGetImage(d, pixmap, part, x0 - wx, y0 - wy, AllPlanes) ||
                     c_.sync_errors() != 0)) {
          part->data = nullptr;
          XDestroyImage(part);
          part = nullptr;
        }
        shared = part != nullptr;
      }
      if (!part) part = XGetImage(d, pixmap, x0 - wx, y0 - wy, pw, ph, AllPlanes, ZPixmap);
      XFreePixmap(d, pixmap);
      c_.take_error();
      if (!part) continue;
      if (part->bits_per_pixel == 32) {
        for (unsigned y = 0; y < ph; ++y) {
          std::memcpy(composed_.data() + std::size_t(y0 - sy() + int(y)) * stride +
                          std::size_t(x0 - sx()) * 4,
                      part->data + std::size_t(y) * part->bytes_per_line, std::size_t(pw) * 4);
        }
      }
      if (shared) part->data = nullptr;
      XDestroyImage(part);
    }
    if (children) XFree(children);
    return !c_.lost();
  }

  CaptureResult<void> check_layout() {
    std::uint32_t main_id = 0;
    auto now = list_displays(c_, main_id);
    if (c_.lost()) return std::unexpected(lost_server());
    auto it = std::ranges::find_if(now, [&](const SourceDisplay& s) {
      return s.id == request_.display.id;
    });
    if (it == now.end()) return std::unexpected(CaptureError::display_not_found(request_.display.id));
    if (it->bounds != request_.display.bounds) {
      // The stream's size was chosen for the old layout; the caller opens a new one.
      return std::unexpected(CaptureError::backend(
          fmt::format("display {} changed its size or position", request_.display.id)));
    }
    return {};
  }

  Connection c_;
  StreamRequest request_;
  std::chrono::nanoseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::chrono::steady_clock::time_point next_check_{};
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  bool cursor_ok_ = false;
  std::vector<std::uint32_t> cursor_;
  bool composite_ = false;
  std::set<Window> hidden_;
  Damage damage_ = 0;
  int damage_event_ = 0;
  bool dirty_ = true;
  int pointer_x_ = -1, pointer_y_ = -1;
  std::vector<std::uint8_t> composed_;
  std::vector<std::uint8_t> spare_;  // a recycled frame buffer
};

}  // namespace

CaptureResult<ScreenContent> X11Screen::content() {
  auto c = Connection::open(name_);
  if (!c) return std::unexpected(CaptureError::backend(c.error().to_string()));
  ScreenContent content;
  content.displays = list_displays(*c, content.main_display_id);
  content.windows = list_windows(*c);
  if (c->lost()) return std::unexpected(lost_server());
  return content;
}

CaptureResult<std::unique_ptr<Capturer>> X11Screen::open_stream(const StreamRequest& request) {
  if (!request.display.mode_size || request.display.mode_size->width == 0 ||
      request.display.mode_size->height == 0) {
    return std::unexpected(CaptureError::display_not_found(request.display.id));
  }
  auto c = Connection::open(name_);
  if (!c) return std::unexpected(CaptureError::backend(c.error().to_string()));
  auto capturer = std::make_unique<X11Capturer>(std::move(*c), request);
  if (auto started = capturer->start(); !started) return std::unexpected(started.error());
  return capturer;
}

}  // namespace tervalon::capture::x11
