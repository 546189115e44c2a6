// The privacy screen over real GTK windows on an X server of the test's own.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "tervalon/x11/xlib.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "private_server.h"
#include "shell/privacy.h"
#include "tervalon/capture/capture.h"
#include "tervalon/x11/connection.h"
#include "ui_host/gtk_app.h"

#include "test_util.h"

namespace tervalon::desktop::shell {
namespace {

using namespace std::chrono_literals;

using test::on_main;
using test::sh;

// "{id} {geometry}" of every viewable window with the covers' title, by geometry.
std::vector<std::pair<std::string, std::string>> covers(const std::string& display) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string tree = sh("xwininfo -d " + display + " -root -tree 2>/dev/null");
  std::regex line(R"re((0x[0-9a-f]+) "Tervalon privacy screen": \(.*\)\s+(\d+x\d+\+-?\d+\+-?\d+))re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    std::string id = (*it)[1];
    if (sh("xwininfo -d " + display + " -id " + id + " 2>/dev/null").find("IsViewable") !=
        std::string::npos)
      out.emplace_back(id, (*it)[2]);
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second < b.second; });
  return out;
}

// The covers once `count` of them are up (or what is up after 10 s).
std::vector<std::pair<std::string, std::string>> covers_once(const std::string& display,
                                                             std::size_t count) {
  auto found = covers(display);
  for (int i = 0; i < 600 && found.size() < count; ++i) {
    std::this_thread::sleep_for(100ms);
    found = covers(display);
  }
  return found;
}

// True once every cover is gone (waits up to 5 s).
bool covers_gone(const std::string& display) {
  for (int i = 0; i < 600; ++i) {
    if (covers(display).empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return covers(display).empty();
}

// The program's window framework with one monitor more than GDK lists. GDK makes a monitor of a
// RandR monitor only through its output, and Xvfb has a single output, so a second monitor that
// GDK would list cannot be made here; the test's own list stands in for the framework's.
class ExtraMonitor final : public AppHandle {
 public:
  ExtraMonitor(GtkApp& app, Monitor extra) : app_(app), extra_(extra) {}
  void emit(std::string_view e, const Json& p) override { app_.emit(e, p); }
  void run_on_main(std::function<void()> fn) override { app_.run_on_main(std::move(fn)); }
  Status run_on_main_blocking(std::function<void()> fn) override {
    return app_.run_on_main_blocking(std::move(fn));
  }
  bool on_main_thread() const override { return app_.on_main_thread(); }
  bool has_window(std::string_view l) override { return app_.has_window(l); }
  void minimize(std::string_view l) override { app_.minimize(l); }
  void unminimize_and_focus(std::string_view l) override { app_.unminimize_and_focus(l); }
  std::vector<Monitor> monitors() override {
    auto list = app_.monitors();
    list.push_back(extra_);
    return list;
  }
  Status create_window(const WindowSpec& spec) override { return app_.create_window(spec); }
  void destroy_window(std::string_view l) override { app_.destroy_window(l); }
  boost::asio::any_io_executor executor() override { return app_.executor(); }
  boost::asio::thread_pool& blocking() override { return app_.blocking(); }

 private:
  GtkApp& app_;
  Monitor extra_;
};

constexpr unsigned long kDesktop = 0x3366cc;

// The test's own client: the RandR monitor GDK lists, and a window below the covers that counts
// the clicks it gets.
struct Desk {
  x11::Connection c;
  Window below = None;

  void left_monitor(int width, int height) {
    XRRScreenResources* res = XRRGetScreenResources(c.get(), c.root());
    ASSERT_NE(res, nullptr);
    ASSERT_GE(res->noutput, 1);
    XRRMonitorInfo* m = XRRAllocateMonitor(c.get(), 1);
    m->name = c.atom("TV-LEFT");
    m->width = width;
    m->height = height;
    m->mwidth = width / 4;
    m->mheight = height / 4;
    m->outputs[0] = res->outputs[0];
    // Lives as long as this connection.
    XRRSetMonitor(c.get(), c.root(), m);
    XSync(c.get(), False);
    XRRFreeMonitors(m);
    XRRFreeScreenResources(res);
  }

  // A monitor with no output of its own, as `xrandr --setmonitor NAME GEOMETRY none` adds one.
  void monitor_without_output(const char* name, int x, int y, int width, int height) {
    XRRMonitorInfo* m = XRRAllocateMonitor(c.get(), 0);
    m->name = c.atom(name);
    m->x = x;
    m->y = y;
    m->width = width;
    m->height = height;
    m->mwidth = width / 4;
    m->mheight = height / 4;
    XRRSetMonitor(c.get(), c.root(), m);
    XSync(c.get(), False);
    XRRFreeMonitors(m);
  }

  void window_below(int width, int height) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = kDesktop;
    a.event_mask = ButtonPressMask;
    below = XCreateWindow(c.get(), c.root(), 0, 0, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(c.get(), below);
    XSync(c.get(), False);
  }

  // The button presses that reached the window below: waits (up to 5 s) for `expected`, then a
  // little longer for any more.
  int presses(int expected) {
    int n = 0;
    auto until = std::chrono::steady_clock::now() + 5s;
    bool grace = false;
    while (std::chrono::steady_clock::now() < until) {
      XEvent e;
      while (XCheckWindowEvent(c.get(), below, ButtonPressMask, &e)) ++n;
      if (n >= expected && !grace) {
        grace = true;
        until = std::chrono::steady_clock::now() + 200ms;
      }
      std::this_thread::sleep_for(20ms);
    }
    return n;
  }

  unsigned long local_pixel(int x, int y) {
    XImage* img = XGetImage(c.get(), c.root(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return ~0ul;
    unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  }
};

bool dark(unsigned long rgb) {
  return (rgb >> 16 & 0xff) <= 0x20 && (rgb >> 8 & 0xff) <= 0x20 && (rgb & 0xff) <= 0x20;
}

unsigned long frame_pixel(const capture::Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.data.data() + y * f.stride + x * 4;  // BGRA
  return (static_cast<unsigned long>(p[2]) << 16) | (p[1] << 8) | p[0];
}

TEST(ShellPrivacyX11, CoversEachMonitorLetsClicksThroughAndStaysOutOfTheCapture) {
  TERVALON_START_X_SERVER(server, 1024, 768);
  const std::string d = server.name();
  auto conn = x11::Connection::open(d);
  ASSERT_TRUE(conn) << conn.error().to_string();
  Desk desk{std::move(*conn)};
  desk.left_monitor(640, 768);
  desk.window_below(1024, 768);

  ::setenv("DISPLAY", d.c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  GtkApp gtk(GtkAppOptions{.assets = program_assets()});
  ASSERT_TRUE(gtk.start());
  ExtraMonitor app(gtk, Monitor{640, 0, 384, 768, 1.0});
  auto state = std::make_shared<AppState>(std::filesystem::temp_directory_path(),
                                          config::DeviceConfig{}, "password", BridgeHooks{},
                                          nullptr);
  std::thread worker([&] {
    std::vector<Monitor> monitors;
    EXPECT_TRUE(gtk.run_on_main_blocking([&] { monitors = gtk.monitors(); }));
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].width, 640);  // the RandR monitor, not the whole screen

    // Before the screen goes up, a click reaches the window below.
    sh("xdotool mousemove 100 100 click 1 2>&1");
    EXPECT_EQ(desk.presses(1), 1);

    auto up = privacy::set(app, state, 1, true);
    ASSERT_TRUE(up) << up.error().to_string();
    EXPECT_EQ(capture::hidden_title(), std::optional<std::string>("Tervalon privacy screen"));
    const auto found = covers_once(d, 2);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].second, "384x768+640+0");
    EXPECT_EQ(found[1].second, "640x768+0+0");
    for (auto& [id, geometry] : found) {
      EXPECT_NE(sh("xwininfo -d " + d + " -id " + id).find("Override Redirect State: yes"),
                std::string::npos);
    }

    // The covers hide the desk here (once drawn) ...
    bool hidden_locally = false;
    for (int i = 0; i < 600 && !hidden_locally; ++i) {
      hidden_locally = desk.local_pixel(100, 100) != kDesktop && desk.local_pixel(800, 400) != kDesktop;
      if (!hidden_locally) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(hidden_locally) << "the covers never showed on the local screen";

    // ... but clicks (injected input passes the block) go through both to the window below ...
    sh("xdotool mousemove 100 100 click 1 mousemove 800 400 click 1 2>&1");
    EXPECT_EQ(desk.presses(2), 2);

    // ... and the capture of every display it lists (here the RandR monitor: the capture layer
    // lists monitors, not the framework's extra one) shows the desk, not the covers.
    auto displays = capture::displays();
    ASSERT_TRUE(displays) << displays.error().to_string();
    int looked = 0;
    for (const auto& disp : *displays) {
      SCOPED_TRACE(disp.name);
      auto cap = capture::open(disp.id, {.max_width = 1024, .fps = 30});
      ASSERT_TRUE(cap) << cap.error().to_string();
      std::optional<capture::Frame> frame;
      for (const auto end = std::chrono::steady_clock::now() + 60s;
           !frame && std::chrono::steady_clock::now() < end;) {
        auto f = (*cap)->next_frame(100ms);
        ASSERT_TRUE(f) << f.error().to_string();
        frame = std::move(*f);
      }
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame_pixel(*frame, frame->width / 2, frame->height / 2), kDesktop);
      EXPECT_EQ(frame_pixel(*frame, 4, 4), kDesktop);
      ++looked;
    }
    EXPECT_GE(looked, 1);

    EXPECT_TRUE(privacy::set(app, state, 1, false));
    EXPECT_EQ(capture::hidden_title(), std::nullopt);
    bool any = true;
    EXPECT_TRUE(gtk.run_on_main_blocking([&] {
      any = gtk.has_window("privacy-0") || gtk.has_window("privacy-1");
    }));
    EXPECT_FALSE(any);
    EXPECT_TRUE(covers_gone(d));
    EXPECT_EQ(desk.local_pixel(100, 100), kDesktop);
    gtk.run_on_main([&] { gtk.quit(); });
  });
  gtk.run();
  worker.join();
}

// A screen split in two monitors, one without an output of its own: the program's own monitor
// list has both (GDK alone lists only the one with the output), so each gets its cover.
TEST(ShellPrivacyX11, CoversAMonitorThatHasNoOutputOfItsOwn) {
  TERVALON_START_X_SERVER(server, 1024, 768);
  const std::string d = server.name();
  auto conn = x11::Connection::open(d);
  ASSERT_TRUE(conn) << conn.error().to_string();
  Desk desk{std::move(*conn)};
  desk.left_monitor(640, 768);
  desk.monitor_without_output("TV-RIGHT", 640, 0, 384, 768);
  desk.window_below(1024, 768);

  ::setenv("DISPLAY", d.c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  GtkApp gtk(GtkAppOptions{.assets = program_assets()});
  ASSERT_TRUE(gtk.start());
  auto state = std::make_shared<AppState>(std::filesystem::temp_directory_path(),
                                          config::DeviceConfig{}, "password", BridgeHooks{},
                                          nullptr);
  // Asserts return from here; the screen comes down and the loop ends whatever happened.
  auto check = [&] {
    std::vector<Monitor> monitors;
    EXPECT_TRUE(gtk.run_on_main_blocking([&] { monitors = gtk.monitors(); }));
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(std::vector<int>({monitors[0].x, monitors[0].y, monitors[0].width, monitors[0].height}),
              std::vector<int>({0, 0, 640, 768}));
    EXPECT_EQ(std::vector<int>({monitors[1].x, monitors[1].y, monitors[1].width, monitors[1].height}),
              std::vector<int>({640, 0, 384, 768}));

    auto up = privacy::set(gtk, state, 1, true);
    ASSERT_TRUE(up) << up.error().to_string();
    const auto found = covers_once(d, 2);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].second, "384x768+640+0");
    EXPECT_EQ(found[1].second, "640x768+0+0");
    bool hidden = false;
    for (int i = 0; i < 600 && !hidden; ++i) {
      hidden = desk.local_pixel(100, 100) != kDesktop && desk.local_pixel(1000, 700) != kDesktop;
      if (!hidden) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(hidden) << "a monitor stayed uncovered";

    EXPECT_TRUE(privacy::set(gtk, state, 1, false));
    EXPECT_TRUE(covers_gone(d));
  };
  std::thread worker([&] {
    check();
    privacy::set(gtk, state, 1, false);
    gtk.run_on_main([&] { gtk.quit(); });
  });
  gtk.run();
  worker.join();
}

// A cover whose page never draws the privacy screen (its scripts are left out here, as a busy
// machine leaves them waiting) is dark all the same, not the application's light background.
TEST(ShellPrivacyX11, ACoverIsDarkBeforeItsPageHasDrawn) {
  TERVALON_START_X_SERVER(server, 1024, 768);
  const std::string d = server.name();
  auto conn = x11::Connection::open(d);
  ASSERT_TRUE(conn) << conn.error().to_string();
  Desk desk{std::move(*conn)};
  desk.window_below(1024, 768);

  ::setenv("DISPLAY", d.c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  std::vector<EmbeddedFile> no_scripts;
  for (const auto& f : program_assets())
    if (!f.path.ends_with(".js")) no_scripts.push_back(f);
  ASSERT_LT(no_scripts.size(), program_assets().size());
  GtkApp gtk(GtkAppOptions{.assets = no_scripts});
  ASSERT_TRUE(gtk.start());
  auto state = std::make_shared<AppState>(std::filesystem::temp_directory_path(),
                                          config::DeviceConfig{}, "password", BridgeHooks{},
                                          nullptr);
  auto check = [&] {
    auto up = privacy::set(gtk, state, 1, true);
    ASSERT_TRUE(up) << up.error().to_string();
    ASSERT_EQ(covers_once(d, 1).size(), 1u);
    // Loaded: the page's style sheet applies, and its script failed.
    bool loaded = false;
    for (int i = 0; i < 1200 && !loaded; ++i) {
      loaded = on_main(gtk, [&] {
        WebKitWebView* v = gtk.web_view("privacy-0");
        return v && !webkit_web_view_is_loading(v);
      });
      if (!loaded) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(loaded) << "the cover's page never finished loading";
    unsigned long corner = 0, middle = 0;
    for (int i = 0; i < 600; ++i) {
      corner = desk.local_pixel(100, 100);
      middle = desk.local_pixel(512, 384);
      if (dark(corner) && dark(middle)) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(dark(corner) && dark(middle))
        << std::hex << "the cover shows 0x" << corner << " and 0x" << middle;
    EXPECT_TRUE(privacy::set(gtk, state, 1, false));
  };
  std::thread worker([&] {
    check();
    privacy::set(gtk, state, 1, false);
    gtk.run_on_main([&] { gtk.quit(); });
  });
  gtk.run();
  worker.join();
}

}  // namespace
}  // namespace tervalon::desktop::shell
