#include "ui_host/picture_window.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

// Before the X headers, whose macros (Status, None, Bool) would rename what these declare.
#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace tervalon::desktop::picture {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("picture");
  return l;
}

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeader = 13;
// Packets waiting for the decoder beyond this are dropped up to the next key frame.
constexpr std::size_t kMaxQueued = 8;
constexpr auto kKeyframeGap = std::chrono::milliseconds(500);
constexpr auto kEventGap = std::chrono::milliseconds(1000);
// Larger than any screen the host sends, after zooming in.
constexpr int kMaxSide = 8192;

// The partner's pointer: the page's arrow, drawn with cairo into a picture of BGRA pixels.
constexpr int kCursorBox = 24;
void draw_arrow(cairo_t* cr, double x, double y) {
  static constexpr double points[][2] = {{2, 1},       {2, 18},      {6.5, 13.8}, {9.6, 20.5},
                                         {12.6, 19.1}, {9.5, 12.5},  {15.5, 12.5}};
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_move_to(cr, points[0][0], points[0][1]);
  for (const auto& p : points) cairo_line_to(cr, p[0], p[1]);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 1.3);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// How long decoded pictures took to reach the display server, logged (at debug level) for every
// 60 pictures: what the way of drawing adds to the delay.
class DelayLog {
 public:
  explicit DelayLog(const char* way) : way_(way) {}
  void add(std::optional<Clock::time_point> decoded) {
    if (!decoded || !logger()->should_log(spdlog::level::debug)) return;
    ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - *decoded).count());
    if (ms_.size() < 60) return;
    std::sort(ms_.begin(), ms_.end());
    logger()->debug("decoded to {}: median {:.2f} ms, p99 {:.2f} ms, over {} pictures", way_,
                    ms_[ms_.size() / 2], ms_[ms_.size() * 99 / 100], ms_.size());
    ms_.clear();
  }

 private:
  const char* way_;
  std::vector<double> ms_;
};

// Where a tab's pictures go; used on the tab's picture thread only.
class Surface {
 public:
  // When the picture the next present shows was decoded (none for a placement of an older one).
  std::optional<Clock::time_point> decoded;

  virtual ~Surface() = default;
  // A buffer for the next picture of width × height BGRA pixels; null when none can be had.
  virtual std::uint8_t* buffer(const Placement& placement, int width, int height, int& stride) = 0;
  // Shows the last buffer at `at` (its full size), as far as the placement lets it.
  virtual void present(const Placement& placement, const Rect& at) = 0;
  virtual void hide() = 0;
  // Whether the last buffer can be shown again with another placement; otherwise each present
  // needs a buffer filled anew.
  virtual bool keeps_picture() const { return true; }
};

// Runs `fn` on GTK's main thread.
void on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

#ifdef GDK_WINDOWING_X11

// An X child window of the main window, drawn with shared-memory images on a connection of its
// own: a picture is on the X server once XShmPutImage returns, with no wait for GTK's frame
// clock. Its input shape is empty and its shape leaves out the page's boxes over the picture.
class X11Surface final : public Surface {
 public:
  X11Surface(Display* dpy, Window parent) : dpy_(dpy), parent_(parent) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, parent_, &a);
    visual_ = a.visual;
    depth_ = a.depth;
    shm_ = XShmQueryExtension(dpy_);
    gc_ = XCreateGC(dpy_, parent_, 0, nullptr);
  }
  ~X11Surface() override {
    release_image();
    if (window_) XDestroyWindow(dpy_, window_);
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }

  static std::unique_ptr<Surface> make(const std::string& display, unsigned long parent,
                                       std::string* why) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) {
      *why = "cannot open the X display " + display;
      return nullptr;
    }
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, parent, &a) || a.visual->c_class != TrueColor ||
        a.visual->red_mask != 0xff0000 || a.visual->green_mask != 0xff00 ||
        a.visual->blue_mask != 0xff) {
      XCloseDisplay(dpy);
      *why = "the window's X visual is not 24-bit true colour";
      return nullptr;
    }
    return std::make_unique<X11Surface>(dpy, parent);
  }

  std::uint8_t* buffer(const Placement&, int width, int height, int& stride) override {
    cursor_saved_ = false;
    if (!image_ || image_->width != width || image_->height != height) {
      release_image();
      if (shm_) {
        image_ = XShmCreateImage(dpy_, visual_, depth_, ZPixmap, nullptr, &shm_info_, width, height);
        if (image_) {
          shm_info_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * height,
                                   IPC_CREAT | 0600);
          shm_info_.shmaddr = shm_info_.shmid >= 0
                                  ? static_cast<char*>(shmat(shm_info_.shmid, nullptr, 0))
                                  : reinterpret_cast<char*>(-1);
          if (shm_info_.shmaddr == reinterpret_cast<char*>(-1)) {
            if (shm_info_.shmid >= 0) shmctl(shm_info_.shmid, IPC_RMID, nullptr);
            XDestroyImage(image_);
            image_ = nullptr;
            shm_ = false;
          } else {
            image_->data = shm_info_.shmaddr;
            shm_info_.readOnly = True;
            XShmAttach(dpy_, &shm_info_);
            XSync(dpy_, False);
            // Gone with the last user: the server's and ours.
            shmctl(shm_info_.shmid, IPC_RMID, nullptr);
          }
        }
      }
      if (!image_) {
        plain_.assign(std::size_t(width) * height * 4, 0);
        image_ = XCreateImage(dpy_, visual_, depth_, ZPixmap, 0,
                              reinterpret_cast<char*>(plain_.data()), width, height, 32, width * 4);
        if (!image_) return nullptr;
      }
    }
    stride = image_->bytes_per_line;
    return reinterpret_cast<std::uint8_t*>(image_->data);
  }

  void present(const Placement& placement, const Rect& at) override {
    if (!image_) return;
    const Rect seen = intersect(at, placement.clip);
    if (!placement.shown || seen.empty()) return hide();
    if (!window_) {
      XSetWindowAttributes attrs{};
      attrs.background_pixmap = None;
      attrs.border_pixel = 0;
      attrs.bit_gravity = NorthWestGravity;
      window_ = XCreateWindow(dpy_, parent_, seen.x, seen.y, seen.width, seen.height, 0, depth_,
                              InputOutput, visual_, CWBackPixmap | CWBorderPixel | CWBitGravity,
                              &attrs);
      // Every click, wheel and key goes to the page below.
      XShapeCombineRectangles(dpy_, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
      geometry_ = seen;
    } else if (!(geometry_ == seen)) {
      XMoveResizeWindow(dpy_, window_, seen.x, seen.y, seen.width, seen.height);
      geometry_ = seen;
    }
    std::vector<Rect> shape = subtract(seen, placement.overlays);
    if (!shaped_ || shape != shape_) {
      std::vector<XRectangle> xr;
      for (const Rect& r : shape)
        xr.push_back({short(r.x - seen.x), short(r.y - seen.y), (unsigned short)r.width,
                      (unsigned short)r.height});
      XShapeCombineRectangles(dpy_, window_, ShapeBounding, 0, 0, xr.data(), int(xr.size()),
                              ShapeSet, Unsorted);
      shape_ = std::move(shape);
      shaped_ = true;
    }
    if (!mapped_) {
      XMapRaised(dpy_, window_);
      mapped_ = true;
    }
    place_cursor(placement, at);
    const int sx = seen.x - at.x, sy = seen.y - at.y;
    if (shm_ && plain_.empty())
      XShmPutImage(dpy_, window_, gc_, image_, sx, sy, 0, 0, seen.width, seen.height, False);
    else
      XPutImage(dpy_, window_, gc_, image_, sx, sy, 0, 0, seen.width, seen.height);
    // The image may be written again once the server has read it.
    XSync(dpy_, False);
    delays_.add(std::exchange(decoded, std::nullopt));
  }

  void hide() override {
    if (window_ && mapped_) {
      XUnmapWindow(dpy_, window_);
      XFlush(dpy_);
    }
    mapped_ = false;
  }

 private:
  void release_image() {
    if (!image_) return;
    if (plain_.empty()) {
      XShmDetach(dpy_, &shm_info_);
      XSync(dpy_, False);
      shmdt(shm_info_.shmaddr);
      XDestroyImage(image_);
    } else {
      image_->data = nullptr;  // the vector's
      XDestroyImage(image_);
      plain_.clear();
    }
    image_ = nullptr;
  }

  // The arrow is drawn into the picture itself, over pixels kept aside so that a pointer that
  // moves over a still picture leaves no trail.
  void place_cursor(const Placement& placement, const Rect& at) {
    auto* data = reinterpret_cast<std::uint8_t*>(image_->data);
    const int stride = image_->bytes_per_line;
    if (cursor_saved_) {
      for (int y = 0; y < saved_box_.height; ++y)
        std::memcpy(data + std::size_t(saved_box_.y + y) * stride + saved_box_.x * 4,
                    saved_.data() + std::size_t(y) * saved_box_.width * 4, saved_box_.width * 4);
      cursor_saved_ = false;
    }
    if (!placement.cursor) return;
    const int cx = int(placement.cursor->first * at.width);
    const int cy = int(placement.cursor->second * at.height);
    saved_box_ = intersect({cx, cy, kCursorBox, kCursorBox}, {0, 0, at.width, at.height});
    if (saved_box_.empty()) return;
    saved_.resize(std::size_t(saved_box_.width) * saved_box_.height * 4);
    for (int y = 0; y < saved_box_.height; ++y)
      std::memcpy(saved_.data() + std::size_t(y) * saved_box_.width * 4,
                  data + std::size_t(saved_box_.y + y) * stride + saved_box_.x * 4,
                  saved_box_.width * 4);
    cursor_saved_ = true;
    cairo_surface_t* s = cairo_image_surface_create_for_data(data, CAIRO_FORMAT_RGB24, at.width,
                                                             at.height, stride);
    cairo_t* cr = cairo_create(s);
    draw_arrow(cr, cx, cy);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }

  Display* dpy_;
  Window parent_;
  Window window_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  GC gc_;
  bool shm_ = false;
  XShmSegmentInfo shm_info_{};
  XImage* image_ = nullptr;
  std::vector<std::uint8_t> plain_;
  bool mapped_ = false;
  bool shaped_ = false;
  Rect geometry_;
  std::vector<Rect> shape_;
  bool cursor_saved_ = false;
  Rect saved_box_;
  std::vector<std::uint8_t> saved_;
  DelayLog delays_{"the X server"};
};

#endif  // GDK_WINDOWING_X11

#ifdef GDK_WINDOWING_WAYLAND

// The compositor's globals, bound on GDK's own connection through a queue of this module's, so
// that no event for them waits on GTK's main loop.
struct WaylandGlobals {
  wl_display* display = nullptr;
  wl_event_queue* queue = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  std::uint32_t compositor_version = 0;
  wl_subcompositor* subcompositor = nullptr;
  wl_shm* shm = nullptr;

  ~WaylandGlobals() {
    if (shm) wl_shm_destroy(shm);
    if (subcompositor) wl_subcompositor_destroy(subcompositor);
    if (compositor) wl_compositor_destroy(compositor);
    if (registry) wl_registry_destroy(registry);
    if (queue) wl_event_queue_destroy(queue);
  }

  static std::shared_ptr<WaylandGlobals> make(GdkDisplay* gdk, std::string* why) {
    auto g = std::make_shared<WaylandGlobals>();
    g->display = gdk_wayland_display_get_wl_display(gdk);
    g->queue = wl_display_create_queue(g->display);
    auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(g->display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), g->queue);
    g->registry = wl_display_get_registry(wrapped);
    wl_proxy_wrapper_destroy(wrapped);
    static const wl_registry_listener listener = {
        +[](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t version) {
          auto& g = *static_cast<WaylandGlobals*>(data);
          const std::string_view i(interface);
          if (i == wl_compositor_interface.name && !g.compositor) {
            // Buffer scale needs 3, damage in buffer pixels 4.
            g.compositor_version = std::min<std::uint32_t>(version, 4);
            g.compositor = static_cast<wl_compositor*>(
                wl_registry_bind(registry, name, &wl_compositor_interface, g.compositor_version));
          } else if (i == wl_subcompositor_interface.name && !g.subcompositor) {
            g.subcompositor = static_cast<wl_subcompositor*>(
                wl_registry_bind(registry, name, &wl_subcompositor_interface, 1));
          } else if (i == wl_shm_interface.name && !g.shm) {
            g.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
          }
        },
        +[](void*, wl_registry*, std::uint32_t) {}};
    wl_registry_add_listener(g->registry, &listener, g.get());
    if (wl_display_roundtrip_queue(g->display, g->queue) < 0) {
      *why = "the Wayland connection failed";
      return nullptr;
    }
    if (!g->compositor || g->compositor_version < 3) *why = "the compositor has no wl_compositor 3";
    else if (!g->subcompositor) *why = "the compositor has no wl_subcompositor";
    else if (!g->shm) *why = "the compositor has no wl_shm";
    else return g;
    return nullptr;
  }
};

// Where a tab's subsurface hangs: the window's own surface, which GTK may make anew.
struct WaylandParent {
  std::mutex m;
  wl_surface* surface = nullptr;
  std::uint64_t generation = 0;
  // Asks GTK to commit the window's surface, which applies the subsurface's place.
  std::function<void()> commit;
};

// A desynchronised subsurface above the window's surface, drawn with shared-memory buffers from
// the picture's thread: each picture is committed as soon as it is decoded, and the compositor
// shows it at its next repaint without waiting for GTK. Its input region is empty. The page's
// boxes over the picture are left transparent in the buffer (a subsurface cannot be shaped, and
// below the window's surface it would need a transparent web view, which WebKit without
// compositing paints black).
class WaylandSurface final : public Surface {
 public:
  WaylandSurface(std::shared_ptr<WaylandGlobals> g, std::shared_ptr<WaylandParent> parent)
      : g_(std::move(g)), parent_(std::move(parent)) {
    queue_ = wl_display_create_queue(g_->display);
    compositor_ = static_cast<wl_compositor*>(wl_proxy_create_wrapper(g_->compositor));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(compositor_), queue_);
    subcompositor_ = static_cast<wl_subcompositor*>(wl_proxy_create_wrapper(g_->subcompositor));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(subcompositor_), queue_);
    shm_ = static_cast<wl_shm*>(wl_proxy_create_wrapper(g_->shm));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(shm_), queue_);
  }
  ~WaylandSurface() override {
    drop_surface();
    for (auto& b : buffers_) destroy(*b);
    wl_proxy_wrapper_destroy(shm_);
    wl_proxy_wrapper_destroy(subcompositor_);
    wl_proxy_wrapper_destroy(compositor_);
    wl_display_flush(g_->display);
    wl_event_queue_destroy(queue_);
  }

  bool keeps_picture() const override { return false; }

  std::uint8_t* buffer(const Placement& placement, int width, int height, int& stride) override {
    wl_display_dispatch_queue_pending(g_->display, queue_);
    // Whole pixels of the window's surface.
    const int s = std::max(1, placement.buffer_scale);
    const int w = (width + s - 1) / s * s, h = (height + s - 1) / s * s;
    std::erase_if(buffers_, [&](const std::unique_ptr<Buffer>& b) {
      if (b->busy || (b->width == w && b->height == h)) return false;
      destroy(*b);
      return true;
    });
    Buffer* free = find_free(w, h);
    if (!free && buffers_.size() >= kBuffers) {
      wait_release();
      free = find_free(w, h);
    }
    if (!free && buffers_.size() < kBuffers + 1) free = make_buffer(w, h);
    if (!free) return nullptr;
    next_ = free;
    stride = free->stride;
    return free->data;
  }

  void present(const Placement& placement, const Rect& at) override {
    Buffer* b = std::exchange(next_, nullptr);
    if (!b) return;
    const Rect full{at.x, at.y, b->width, b->height};
    std::vector<Rect> seen = subtract(intersect(at, placement.clip), placement.overlays);
    if (!placement.shown || seen.empty()) return hide();
    if (!ensure_surface()) return;
    if (placement.cursor) {
      cairo_surface_t* cs = cairo_image_surface_create_for_data(b->data, CAIRO_FORMAT_ARGB32,
                                                                at.width, at.height, b->stride);
      cairo_t* cr = cairo_create(cs);
      draw_arrow(cr, placement.cursor->first * at.width, placement.cursor->second * at.height);
      cairo_destroy(cr);
      cairo_surface_destroy(cs);
    }
    // What the picture must not cover lets the page show through.
    for (const Rect& hole : subtract(full, seen))
      for (int y = hole.y - at.y; y < hole.y - at.y + hole.height; ++y)
        std::memset(b->data + std::size_t(y) * b->stride + std::size_t(hole.x - at.x) * 4, 0,
                    std::size_t(hole.width) * 4);
    const int s = std::max(1, placement.buffer_scale);
    if (s != scale_) {
      wl_surface_set_buffer_scale(surface_, s);
      scale_ = s;
    }
    if (at.x / s != position_.first || at.y / s != position_.second) {
      position_ = {at.x / s, at.y / s};
      wl_subsurface_set_position(subsurface_, position_.first, position_.second);
      commit_parent();
    }
    if (seen != opaque_) {
      wl_region* region = wl_compositor_create_region(compositor_);
      for (const Rect& r : seen)
        wl_region_add(region, (r.x - at.x) / s, (r.y - at.y) / s, r.width / s, r.height / s);
      wl_surface_set_opaque_region(surface_, region);
      wl_region_destroy(region);
      opaque_ = std::move(seen);
    }
    wl_surface_attach(surface_, b->buffer, 0, 0);
    if (g_->compositor_version >= 4)
      wl_surface_damage_buffer(surface_, 0, 0, b->width, b->height);
    else
      wl_surface_damage(surface_, 0, 0, b->width / s, b->height / s);
    wl_surface_commit(surface_);
    b->busy = true;
    attached_ = true;
    wl_display_flush(g_->display);
    delays_.add(std::exchange(decoded, std::nullopt));
  }

  void hide() override {
    next_ = nullptr;
    if (!surface_ || !attached_) return;
    wl_surface_attach(surface_, nullptr, 0, 0);
    wl_surface_commit(surface_);
    wl_display_flush(g_->display);
    attached_ = false;
  }

 private:
  static constexpr std::size_t kBuffers = 3;

  struct Buffer {
    wl_buffer* buffer = nullptr;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    int width = 0, height = 0, stride = 0;
    bool busy = false;
  };

  Buffer* find_free(int w, int h) {
    for (auto& b : buffers_)
      if (!b->busy && b->width == w && b->height == h) return b.get();
    return nullptr;
  }

  Buffer* make_buffer(int w, int h) {
    auto b = std::make_unique<Buffer>();
    b->width = w;
    b->height = h;
    b->stride = w * 4;
    b->size = std::size_t(b->stride) * h;
    const int fd = memfd_create("tervalon-picture", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, off_t(b->size)) < 0) {
      close(fd);
      return nullptr;
    }
    void* map = mmap(nullptr, b->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      close(fd);
      return nullptr;
    }
    b->data = static_cast<std::uint8_t*>(map);
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, int(b->size));
    b->buffer = wl_shm_pool_create_buffer(pool, 0, w, h, b->stride, WL_SHM_FORMAT_ARGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    static const wl_buffer_listener listener = {
        +[](void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }};
    wl_buffer_add_listener(b->buffer, &listener, b.get());
    buffers_.push_back(std::move(b));
    return buffers_.back().get();
  }

  void destroy(Buffer& b) {
    wl_buffer_destroy(b.buffer);
    munmap(b.data, b.size);
  }

  // Until the compositor gives a buffer back, for at most a few frames' time.
  void wait_release() {
    const auto until = Clock::now() + std::chrono::milliseconds(100);
    for (;;) {
      for (auto& b : buffers_)
        if (!b->busy) return;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      while (wl_display_prepare_read_queue(g_->display, queue_) != 0)
        wl_display_dispatch_queue_pending(g_->display, queue_);
      wl_display_flush(g_->display);
      pollfd p{wl_display_get_fd(g_->display), POLLIN, 0};
      if (poll(&p, 1, int(left)) > 0) {
        if (wl_display_read_events(g_->display) < 0) return;
      } else {
        wl_display_cancel_read(g_->display);
      }
      if (wl_display_dispatch_queue_pending(g_->display, queue_) < 0) return;
    }
  }

  // The subsurface on the window's present surface.
  bool ensure_surface() {
    wl_surface* parent = nullptr;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(parent_->m);
      parent = parent_->surface;
      generation = parent_->generation;
    }
    if (!parent) return false;
    if (surface_ && generation == generation_) return true;
    drop_surface();
    surface_ = wl_compositor_create_surface(compositor_);
    subsurface_ = wl_subcompositor_get_subsurface(subcompositor_, surface_, parent);
    wl_subsurface_set_desync(subsurface_);
    wl_subsurface_place_above(subsurface_, parent);
    // Every click, wheel and key goes to the page below.
    wl_region* none = wl_compositor_create_region(compositor_);
    wl_surface_set_input_region(surface_, none);
    wl_region_destroy(none);
    generation_ = generation;
    scale_ = 1;
    position_ = {0, 0};
    opaque_.clear();
    // The subsurface joins the window with the window's next commit.
    commit_parent();
    return true;
  }

  void drop_surface() {
    if (subsurface_) wl_subsurface_destroy(subsurface_);
    if (surface_) wl_surface_destroy(surface_);
    subsurface_ = nullptr;
    surface_ = nullptr;
    attached_ = false;
  }

  void commit_parent() {
    if (parent_->commit) parent_->commit();
  }

  std::shared_ptr<WaylandGlobals> g_;
  std::shared_ptr<WaylandParent> parent_;
  wl_event_queue* queue_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_subcompositor* subcompositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  wl_surface* surface_ = nullptr;
  wl_subsurface* subsurface_ = nullptr;
  std::uint64_t generation_ = 0;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  Buffer* next_ = nullptr;
  bool attached_ = false;
  int scale_ = 1;
  std::pair<int, int> position_{0, 0};
  std::vector<Rect> opaque_;
  DelayLog delays_{"a committed subsurface"};
};

#endif  // GDK_WINDOWING_WAYLAND

// What a drawing area laid over the web view shows; shared by the picture thread (which fills
// it) and the main thread (which draws it).
struct AreaState {
  std::mutex m;
  std::vector<std::uint8_t> front;
  int width = 0, height = 0, stride = 0;
  Placement placement;
  Rect at;
  bool shown = false;
  std::optional<Clock::time_point> decoded;
  DelayLog delays{"GTK's drawing"};
  // Main thread only.
  GtkWidget* overlay = nullptr;
  GtkWidget* area = nullptr;
  bool gone = false;
  std::atomic<bool> redraw_posted{false};
};

gboolean draw_area(GtkWidget*, cairo_t* cr, gpointer data) {
  auto& st = **static_cast<std::shared_ptr<AreaState>*>(data);
  std::lock_guard lock(st.m);
  if (!st.shown || st.front.empty()) return FALSE;
  const Rect seen = intersect(st.at, st.placement.clip);
  for (const Rect& r : subtract(seen, st.placement.overlays))
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  cairo_clip(cr);
  cairo_surface_t* img = cairo_image_surface_create_for_data(st.front.data(), CAIRO_FORMAT_RGB24,
                                                             st.width, st.height, st.stride);
  cairo_set_source_surface(cr, img, st.at.x, st.at.y);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_surface_destroy(img);
  if (st.placement.cursor) {
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    draw_arrow(cr, st.at.x + st.placement.cursor->first * st.width,
               st.at.y + st.placement.cursor->second * st.height);
  }
  // GTK commits the window's surface right after its drawing.
  st.delays.add(std::exchange(st.decoded, std::nullopt));
  return FALSE;
}

// A drawing area over the web view, drawn by GTK: the way on Wayland, where a client cannot place
// a window of its own inside another.
class AreaSurface final : public Surface {
 public:
  explicit AreaSurface(GtkWidget* overlay) : st_(std::make_shared<AreaState>()) {
    st_->overlay = overlay;
  }
  ~AreaSurface() override {
    on_main([st = st_] {
      st->gone = true;
      if (st->area) gtk_widget_destroy(st->area);
      st->area = nullptr;
    });
  }

  std::uint8_t* buffer(const Placement&, int width, int height, int& stride) override {
    stride = width * 4;
    back_.resize(std::size_t(stride) * height);
    width_ = width;
    height_ = height;
    fresh_ = true;
    return back_.data();
  }

  void present(const Placement& placement, const Rect& at) override {
    {
      std::lock_guard lock(st_->m);
      if (fresh_) {
        st_->front.swap(back_);
        st_->width = width_;
        st_->height = height_;
        st_->stride = width_ * 4;
        fresh_ = false;
        st_->decoded = std::exchange(decoded, std::nullopt);
      }
      st_->placement = placement;
      st_->at = at;
      st_->shown = placement.shown;
    }
    redraw();
  }

  void hide() override {
    {
      std::lock_guard lock(st_->m);
      if (!st_->shown) return;
      st_->shown = false;
    }
    redraw();
  }

 private:
  void redraw() {
    if (st_->redraw_posted.exchange(true)) return;
    on_main([st = st_] {
      st->redraw_posted = false;
      if (st->gone) return;
      if (!st->area) {
        st->area = gtk_drawing_area_new();
        gtk_widget_set_halign(st->area, GTK_ALIGN_FILL);
        gtk_widget_set_valign(st->area, GTK_ALIGN_FILL);
        g_signal_connect_data(st->area, "draw", G_CALLBACK(draw_area),
                              new std::shared_ptr<AreaState>(st),
                              +[](gpointer data, GClosure*) {
                                delete static_cast<std::shared_ptr<AreaState>*>(data);
                              },
                              GConnectFlags(0));
        // The area's own window would take the clicks: every input goes to the page below.
        cairo_region_t* none = cairo_region_create();
        gtk_widget_input_shape_combine_region(st->area, none);
        cairo_region_destroy(none);
        gtk_overlay_add_overlay(GTK_OVERLAY(st->overlay), st->area);
        gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(st->overlay), st->area, TRUE);
        gtk_widget_show(st->area);
      }
      gtk_widget_queue_draw(st->area);
    });
  }

  std::shared_ptr<AreaState> st_;
  std::vector<std::uint8_t> back_;
  int width_ = 0, height_ = 0;
  bool fresh_ = false;
};

// Makes a tab's surface on its picture thread; null with the reason when it cannot.
using SurfaceMaker = std::function<std::unique_ptr<Surface>(std::string* why)>;

}  // namespace

struct PictureWindow::Impl {
  GtkWidget* overlay = nullptr;
  GtkWidget* view = nullptr;
  bool x11 = false;
  std::string display_name;
  std::atomic<unsigned long> parent{0};
#ifdef GDK_WINDOWING_WAYLAND
  std::shared_ptr<WaylandGlobals> wayland;
  std::shared_ptr<WaylandParent> wayland_parent = std::make_shared<WaylandParent>();
#endif
  // The window, while it lives; main thread.
  GtkWidget* toplevel = nullptr;
  ~Impl() {
    if (toplevel) g_object_remove_weak_pointer(G_OBJECT(toplevel), reinterpret_cast<gpointer*>(&toplevel));
  }
  std::mutex m;
  std::map<std::uint64_t, std::weak_ptr<TabPicture>> tabs;
};

// One tab: its packets, decoded on a thread of its own and drawn where the page placed them.
class TabPicture final : public Sink {
 public:
  TabPicture(Callbacks callbacks, SurfaceMaker maker, AVCodecContext* codec)
      : callbacks_(std::move(callbacks)), maker_(std::move(maker)), codec_(codec) {
    thread_ = std::thread([this] { run(); });
  }
  ~TabPicture() override {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    avcodec_free_context(&codec_);
  }

  void packet(std::vector<std::uint8_t> bytes) override {
    const bool key = !bytes.empty() && (bytes[0] & 1);
    {
      std::lock_guard lock(m_);
      if (queue_.size() >= kMaxQueued) {
        // Behind: what waits goes, and only a key frame starts the picture again.
        queue_.clear();
        overflow_ = true;
        if (!key) return;
      }
      queue_.push_back(std::move(bytes));
    }
    cv_.notify_one();
  }

  void place(Placement p) {
    {
      std::lock_guard lock(m_);
      placed_ = std::move(p);
      placed_ever_ = true;
      placement_changed_ = true;
    }
    cv_.notify_one();
  }

  // Shows the last picture again where it was: an X window loses what it showed while unmapped.
  void redraw() {
    {
      std::lock_guard lock(m_);
      if (!placed_ever_) return;
      placement_changed_ = true;
    }
    cv_.notify_one();
  }

 private:
  enum class Shown { unplaced, shown, hidden };

  void run() {
    thread::set_name("tervalon-picture");
    frame_ = av_frame_alloc();
    decoded_ = av_frame_alloc();
    last_event_ = Clock::now();
    for (;;) {
      std::unique_lock lock(m_);
      cv_.wait_for(lock, kEventGap, [&] { return stop_ || placement_changed_ || !queue_.empty(); });
      if (stop_) break;
      if (placement_changed_) {
        placement_changed_ = false;
        Placement p = placed_;
        lock.unlock();
        replace(std::move(p));
        continue;
      }
      if (overflow_) {
        overflow_ = false;
        need_key_ = true;
        lock.unlock();
        ask_keyframe();
        lock.lock();
      }
      if (queue_.empty()) {
        lock.unlock();
        report(false);
        continue;
      }
      std::vector<std::uint8_t> bytes = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      handle(std::move(bytes));
    }
    surface_.reset();
    sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_frame_free(&decoded_);
  }

  void ask_keyframe() {
    const auto now = Clock::now();
    if (now - last_ask_ < kKeyframeGap) return;
    last_ask_ = now;
    if (callbacks_.keyframe) callbacks_.keyframe();
  }

  void replace(Placement p) {
    const bool was_hidden = shown_ != Shown::shown;
    shown_ = p.shown ? Shown::shown : Shown::hidden;
    placement_ = std::move(p);
    if (shown_ == Shown::hidden) {
      if (surface_) surface_->hide();
      need_key_ = true;
      return;
    }
    if (was_hidden && need_key_) ask_keyframe();
    draw(false);
  }

  void handle(std::vector<std::uint8_t> bytes) {
    if (bytes.size() <= kHeader) {
      need_key_ = true;
      return ask_keyframe();
    }
    if (shown_ == Shown::hidden) {
      need_key_ = true;
      return;
    }
    const bool key = bytes[0] & 1;
    const std::size_t size = bytes.size() - kHeader;
    bytes_ += size;
    if (need_key_ && !key) return ask_keyframe();
    // The decoder reads a little past the end.
    bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    AVPacket* pkt = av_packet_alloc();
    pkt->data = bytes.data() + kHeader;
    pkt->size = int(size);
    if (key) pkt->flags |= AV_PKT_FLAG_KEY;
    int r = avcodec_send_packet(codec_, pkt);
    av_packet_free(&pkt);
    if (r < 0) return lost();
    if (key) need_key_ = false;
    for (;;) {
      // Into a frame of its own: the last good picture stays for a placement that changes later.
      r = avcodec_receive_frame(codec_, decoded_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r < 0) return lost();
      if (decoded_->decode_error_flags || (decoded_->flags & AV_FRAME_FLAG_CORRUPT)) {
        av_frame_unref(decoded_);
        return lost();
      }
      av_frame_unref(frame_);
      av_frame_move_ref(frame_, decoded_);
      decoded_at_ = Clock::now();
      has_frame_ = true;
      ++frames_;
      const bool resized = frame_->width != width_ || frame_->height != height_;
      width_ = frame_->width;
      height_ = frame_->height;
      draw(true);
      report(resized);
    }
  }

  void lost() {
    logger()->debug("a video packet could not be decoded; asking for a key frame");
    avcodec_flush_buffers(codec_);
    need_key_ = true;
    ask_keyframe();
  }

  // The last decoded picture, scaled to where the page placed it (again when only the placement
  // changed).
  void draw(bool fresh) {
    if (!has_frame_ || shown_ != Shown::shown) return;
    Rect at = fit(placement_.element, width_, height_);
    if (at.empty() || at.width > kMaxSide || at.height > kMaxSide) {
      if (surface_) surface_->hide();
      return;
    }
    if (!surface_ && !surface_failed_) {
      std::string why;
      surface_ = maker_(&why);
      if (!surface_) {
        surface_failed_ = true;
        logger()->warn("the picture cannot be drawn: {}", why);
      }
    }
    if (!surface_) return;
    if (fresh || !(at == scaled_at_) || !surface_->keeps_picture()) {
      int stride = 0;
      std::uint8_t* out = surface_->buffer(placement_, at.width, at.height, stride);
      if (!out) return;
      const bool same = at.width == width_ && at.height == height_;
      sws_ = sws_getCachedContext(sws_, width_, height_, AVPixelFormat(frame_->format), at.width,
                                  at.height, AV_PIX_FMT_BGRA,
                                  same ? SWS_POINT : SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
      if (!sws_) return;
      std::uint8_t* planes[4] = {out, nullptr, nullptr, nullptr};
      int strides[4] = {stride, 0, 0, 0};
      sws_scale(sws_, frame_->data, frame_->linesize, 0, height_, planes, strides);
      scaled_at_ = at;
    }
    surface_->decoded = fresh ? std::optional(decoded_at_) : std::nullopt;
    surface_->present(placement_, at);
  }

  // The page's figures: at once for the first picture and a new size, else about every second.
  void report(bool now) {
    const auto t = Clock::now();
    if (!now && (t - last_event_ < kEventGap || (frames_ == 0 && bytes_ == 0))) return;
    if (!has_frame_) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - last_event_).count();
    last_event_ = t;
    Json j = Json::object();
    j["kind"] = "picture";
    j["width"] = width_;
    j["height"] = height_;
    j["frames"] = frames_;
    j["bytes"] = bytes_;
    j["ms"] = ms;
    frames_ = 0;
    bytes_ = 0;
    if (callbacks_.event) callbacks_.event(j);
  }

  Callbacks callbacks_;
  SurfaceMaker maker_;
  AVCodecContext* codec_;
  std::thread thread_;

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool stop_ = false;
  bool overflow_ = false;
  bool placement_changed_ = false;
  bool placed_ever_ = false;
  Placement placed_;

  // The picture thread's own.
  std::unique_ptr<Surface> surface_;
  bool surface_failed_ = false;
  Shown shown_ = Shown::unplaced;
  Placement placement_;
  AVFrame* frame_ = nullptr;    // the last good picture
  AVFrame* decoded_ = nullptr;  // the decoder's output
  SwsContext* sws_ = nullptr;
  Rect scaled_at_;
  bool has_frame_ = false;
  bool need_key_ = true;
  int width_ = 0, height_ = 0;
  std::uint64_t frames_ = 0, bytes_ = 0;
  Clock::time_point last_ask_{}, last_event_{}, decoded_at_{};
};

namespace {

// Keeps the window in `impl` while it lives, and has the tabs draw again when it is mapped again
// (restored after minimising), since the X server keeps nothing of an unmapped window.
void watch_toplevel(const std::shared_ptr<PictureWindow::Impl>& shared, GtkWidget* top) {
  auto& impl = *shared;
  if (impl.toplevel == top) return;
  if (impl.toplevel)
    g_object_remove_weak_pointer(G_OBJECT(impl.toplevel), reinterpret_cast<gpointer*>(&impl.toplevel));
  impl.toplevel = top;
  g_object_add_weak_pointer(G_OBJECT(top), reinterpret_cast<gpointer*>(&impl.toplevel));
  g_signal_connect_data(
      top, "map-event",
      G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto impl = static_cast<std::weak_ptr<PictureWindow::Impl>*>(data)->lock();
        if (!impl) return FALSE;
        std::vector<std::shared_ptr<TabPicture>> live;
        {
          std::lock_guard lock(impl->m);
          for (auto& [tab, weak] : impl->tabs)
            if (auto p = weak.lock()) live.push_back(std::move(p));
        }
        for (auto& p : live) p->redraw();
        return FALSE;
      }),
      new std::weak_ptr<PictureWindow::Impl>(shared),
      +[](gpointer data, GClosure*) {
        delete static_cast<std::weak_ptr<PictureWindow::Impl>*>(data);
      },
      GConnectFlags(0));
}

}  // namespace

std::unique_ptr<PictureWindow> PictureWindow::make(GtkWidget* overlay, GtkWidget* view,
                                                   std::string* why) {
  const char* choice = g_getenv("TERVALON_NATIVE_PICTURE");
  if (choice && std::string_view(choice) == "0") {
    *why = "TERVALON_NATIVE_PICTURE=0";
    return nullptr;
  }
  if (!avcodec_find_decoder(AV_CODEC_ID_H264)) {
    *why = "libavcodec has no H.264 decoder";
    return nullptr;
  }
  auto impl = std::make_shared<Impl>();
  impl->overlay = overlay;
  impl->view = view;
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gtk_widget_get_display(overlay);
  // "area" draws through GTK on X11 too (to compare the two ways).
  if (GDK_IS_X11_DISPLAY(display) && !(choice && std::string_view(choice) == "area")) {
    impl->x11 = true;
    impl->display_name = DisplayString(gdk_x11_display_get_xdisplay(display));
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* shown_on = gtk_widget_get_display(overlay);
  if (GDK_IS_WAYLAND_DISPLAY(shown_on)) {
    std::string no_subsurface = "TERVALON_NATIVE_PICTURE=area";
    if (!(choice && std::string_view(choice) == "area"))
      impl->wayland = WaylandGlobals::make(shown_on, &no_subsurface);
    if (impl->wayland) {
      logger()->info("the pictures are drawn on subsurfaces of the window");
      // A move of the subsurface, and the subsurface itself, take effect with the window's next
      // commit, which a repaint of one pixel brings about.
      std::weak_ptr<Impl> weak = impl;
      impl->wayland_parent->commit = [weak] {
        on_main([weak] {
          auto impl = weak.lock();
          GdkWindow* gdk = impl && impl->toplevel ? gtk_widget_get_window(impl->toplevel) : nullptr;
          if (!gdk) return;
          const GdkRectangle pixel{0, 0, 1, 1};
          gdk_window_invalidate_rect(gdk, &pixel, FALSE);
        });
      };
    } else {
      logger()->info("the pictures are drawn through GTK: {}", no_subsurface);
    }
  }
#endif
  return std::unique_ptr<PictureWindow>(new PictureWindow(std::move(impl)));
}

PictureWindow::~PictureWindow() = default;

std::expected<std::shared_ptr<Sink>, std::string> PictureWindow::open(std::uint64_t tab,
                                                                      Callbacks callbacks) {
  const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* codec = h264 ? avcodec_alloc_context3(h264) : nullptr;
  if (!codec) return std::unexpected(std::string("libavcodec has no H.264 decoder"));
  // One picture in, one picture out: no frame threads, no reordering delay.
  codec->thread_count = 1;
  codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(codec, h264, nullptr) < 0) {
    avcodec_free_context(&codec);
    return std::unexpected(std::string("the H.264 decoder did not open"));
  }
  SurfaceMaker maker;
  auto impl = impl_;
#ifdef GDK_WINDOWING_WAYLAND
  if (impl->wayland) {
    maker = [impl](std::string*) -> std::unique_ptr<Surface> {
      return std::make_unique<WaylandSurface>(impl->wayland, impl->wayland_parent);
    };
  }
#endif
  if (maker) {
  } else if (impl->x11) {
#ifdef GDK_WINDOWING_X11
    maker = [impl](std::string* why) -> std::unique_ptr<Surface> {
      const unsigned long parent = impl->parent.load();
      if (!parent) {
        *why = "the window is not on the screen";
        return nullptr;
      }
      return X11Surface::make(impl->display_name, parent, why);
    };
#endif
  } else {
    maker = [impl](std::string*) -> std::unique_ptr<Surface> {
      return std::make_unique<AreaSurface>(impl->overlay);
    };
  }
  auto picture = std::make_shared<TabPicture>(std::move(callbacks), std::move(maker), codec);
  std::lock_guard lock(impl->m);
  std::erase_if(impl->tabs, [](const auto& e) { return e.second.expired(); });
  impl->tabs[tab] = picture;
  return picture;
}

std::expected<void, std::string> PictureWindow::place(std::uint64_t tab, const Json& report) {
  auto& impl = *impl_;
  double scale = 1;
  int left = 0, top = 0;
#ifdef GDK_WINDOWING_X11
  if (impl.x11) {
    // Device pixels of the toplevel X window, which the picture's child window lies in.
    GtkWidget* top_widget = gtk_widget_get_toplevel(impl.view);
    GdkWindow* gdk = gtk_widget_get_window(top_widget);
    if (!gdk) return std::unexpected(std::string("the window is not on the screen"));
    impl.parent = gdk_x11_window_get_xid(gdk);
    scale = gtk_widget_get_scale_factor(impl.view);
    gtk_widget_translate_coordinates(impl.view, top_widget, 0, 0, &left, &top);
    left = int(left * scale);
    top = int(top * scale);
  }
#endif
  bool area = !impl.x11;
#ifdef GDK_WINDOWING_WAYLAND
  if (impl.wayland) {
    // Device pixels from the origin of the window's surface, which the subsurface hangs from.
    GtkWidget* top_widget = gtk_widget_get_toplevel(impl.view);
    GdkWindow* gdk = gtk_widget_get_window(top_widget);
    wl_surface* surface = gdk ? gdk_wayland_window_get_wl_surface(gdk) : nullptr;
    if (!surface) return std::unexpected(std::string("the window is not on the screen"));
    {
      std::lock_guard lock(impl.wayland_parent->m);
      if (impl.wayland_parent->surface != surface) {
        impl.wayland_parent->surface = surface;
        ++impl.wayland_parent->generation;
      }
    }
    scale = gtk_widget_get_scale_factor(impl.view);
    gtk_widget_translate_coordinates(impl.view, top_widget, 0, 0, &left, &top);
    left = int(left * scale);
    top = int(top * scale);
    area = false;
  }
#endif
  if (area) gtk_widget_translate_coordinates(impl.view, impl.overlay, 0, 0, &left, &top);
  watch_toplevel(impl_, gtk_widget_get_toplevel(impl.view));
  auto placement = read_placement(report, scale, left, top);
  if (!placement) return std::unexpected(placement.error());
  placement->buffer_scale = std::max(1, int(scale));
  std::shared_ptr<TabPicture> picture;
  {
    std::lock_guard lock(impl.m);
    auto it = impl.tabs.find(tab);
    if (it != impl.tabs.end()) picture = it->second.lock();
  }
  // A tab that ended meanwhile: nothing to place.
  if (picture) picture->place(std::move(*placement));
  return {};
}

}  // namespace tervalon::desktop::picture
