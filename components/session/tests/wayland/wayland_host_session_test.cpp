// A whole session over loopback QUIC with the host inside a headless GNOME Wayland session: its
// real screen, input and clipboard layers, and a controller in the same process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "headless_session.h"
#include "loopback_fixture.h"
#include "tervalon/transport/testing/impairment.h"
#include "tervalon/input/system.h"
#include "tervalon/services/clipboard_sync.h"

namespace tervalon::session {
namespace {

using namespace std::chrono_literals;
namespace ctl = controller;
using wayland::testing::field;
using wayland::testing::shared_session;
using wayland::testing::TestWindow;

constexpr std::uint32_t kBackground = 0x2040a0;
constexpr std::uint32_t kSquare = 0xe04020;
constexpr TestWindow::Rect kSquareAt{100, 80, 120, 90};

class WaylandHostSession : public testing::LoopbackFixture {
 protected:
  void SetUp() override {
    dir_ = shared_session().runtime_dir() / "session";
    std::filesystem::create_directories(dir_);
  }
  ~WaylandHostSession() override {
    if (started_) {
      close_controller();
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 60s, [&] { return pump_done_; });
    }
  }

  // The host as the desktop program runs it: the system's screen, input and clipboard.
  void start_host() {
    auto o = host_options("wayland-box");
    o.on_event = [ended = disconnected_](host::HostEvent ev) {
      if (std::holds_alternative<host::event::Disconnected>(ev)) *ended = true;
    };
    o.injector_factory = [] { return ::tervalon::input::system(); };
    o.clipboard_factory = clipboard::system_clipboard;
    LoopbackFixture::start_host(std::move(o));
  }

  void connect(std::optional<std::uint16_t> via = std::nullopt) {
    ctl::Options o;
    o.download_dir = dir_;
    auto r = LoopbackFixture::connect([](std::uint8_t) {}, std::move(o), via).get();
    ASSERT_TRUE(r) << r.error().to_string();
    started_.emplace(std::move(*r));
    asio::co_spawn(io_, pump(this, std::move(started_->events)), asio::detached);
  }

  static Task<void> pump(WaylandHostSession* self, ctl::EventReceiver rx) {
    for (;;) {
      auto ev = co_await rx.recv();
      if (!ev) break;
      std::lock_guard lock(self->mu_);
      if (auto* v = std::get_if<ctl::ControllerEvent::Video>(&ev->value)) {
        self->video_.push_back(std::move(v->packet));
        self->cv_.notify_all();
      }
    }
    std::lock_guard lock(self->mu_);
    self->pump_done_ = true;
    self->cv_.notify_all();
  }

  // The last picture of the stream so far as RGB, decoded by FFmpeg, once more packets than
  // `after` have come; none within a minute.
  struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::size_t packets = 0;
  };
  std::optional<Picture> next_picture(std::size_t after) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 60s, [&] { return video_.size() > after; })) return std::nullopt;
    Picture p;
    p.packets = video_.size();
    p.width = video_.back().width;
    p.height = video_.back().height;
    const auto file = dir_ / "stream.h264";
    {
      std::ofstream out(file, std::ios::binary);
      for (const auto& v : video_) {
        out.write(reinterpret_cast<const char*>(v.data.data()), std::streamsize(v.data.size()));
      }
    }
    lock.unlock();
    const std::string cmd = fmt::format(
        "ffmpeg -v error -f h264 -i '{}' -f rawvideo -pix_fmt rgb24 - 2>/dev/null", file.string());
    std::vector<std::uint8_t> all;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      std::uint8_t buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.insert(all.end(), buf, buf + n);
      ::pclose(f);
    }
    const std::size_t size = std::size_t{p.width} * p.height * 3;
    if (size == 0 || all.size() < size) return p;
    p.rgb.assign(all.end() - std::ptrdiff_t(size), all.end());
    return p;
  }

  std::filesystem::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<transport::VideoPacket> video_;
  bool pump_done_ = false;
  // The host's callbacks may outlive this object's members.
  std::shared_ptr<std::atomic<bool>> disconnected_ = std::make_shared<std::atomic<bool>>(false);
};

bool near(const std::uint8_t* px, std::uint32_t rgb) {
  // The stream is lossy and 4:2:0.
  return std::abs(px[0] - int(rgb >> 16 & 255)) <= 16 && std::abs(px[1] - int(rgb >> 8 & 255)) <= 16 &&
         std::abs(px[2] - int(rgb & 255)) <= 16;
}

TEST_F(WaylandHostSession, TheWindowIsSeenAndOperatedFromTheController) {
  start_host();
  connect();
  auto& s = *started_->session;
  // The seat has a keyboard, and so a window the focus, from the session's first input on.
  s.send(protocol::MouseEvent{0, 0.9f, 0.9f, 0, 0, 0});
  auto w = TestWindow::open(kBackground, kSquare, kSquareAt, /*focused=*/true);
  ASSERT_TRUE(w) << w.error().to_string();
  auto& window = **w;

  // The picture: the square where the window draws it, on its background.
  struct Probe {
    int x, y;
    std::uint32_t colour;
  };
  const Probe probes[] = {{kSquareAt.x + 10, kSquareAt.y + 10, kSquare},
                          {kSquareAt.x + kSquareAt.width - 10, kSquareAt.y + kSquareAt.height - 10, kSquare},
                          {kSquareAt.x - 10, kSquareAt.y + 40, kBackground},
                          {kSquareAt.x + 40, kSquareAt.y + kSquareAt.height + 10, kBackground},
                          {600, 20, kBackground}, {20, 460, kBackground}};
  std::size_t seen = 0;
  std::string last;
  bool shown = false;
  while (!shown) {
    auto p = next_picture(seen);
    ASSERT_TRUE(p) << "no picture showed the window; the last:" << last;
    seen = p->packets;
    ASSERT_EQ(p->width, 640u);
    ASSERT_EQ(p->height, 480u);
    if (p->rgb.empty()) continue;
    last.clear();
    for (const Probe& probe : probes) {
      const std::uint8_t* px = &p->rgb[(std::size_t(probe.y) * p->width + probe.x) * 3];
      if (!near(px, probe.colour)) last += fmt::format(" at {},{}: {} {} {};", probe.x, probe.y, px[0], px[1], px[2]);
    }
    shown = last.empty();
  }

  // Input: the pointer onto the square (a window that appeared under a still pointer is told of
  // it only with a later event), a click there, a key and typed text.
  const float x = 160.0f / 640, y = 120.0f / 480;
  bool reached = false;
  for (int i = 0; i < 120 && !reached; ++i) {
    s.send(protocol::MouseEvent{0, x + i % 2 / 640.0f, y, 0, 0, 0});
    reached = window.wait_for("\"y\": 120", 500ms).has_value();
  }
  ASSERT_TRUE(reached) << "the pointer did not reach the window";
  s.send(protocol::MouseEvent{1, x, y, 0, 0, 0});
  s.send(protocol::MouseEvent{2, x, y, 0, 0, 0});
  auto press = window.wait_for("\"kind\": \"press\"");
  ASSERT_TRUE(press);
  EXPECT_EQ(field(*press, "button"), "1");
  EXPECT_EQ(field(*press, "x"), "160");
  EXPECT_EQ(field(*press, "y"), "120");

  s.send(protocol::KeyEvent{"KeyQ", true, 0});
  s.send(protocol::KeyEvent{"KeyQ", false, 0});
  auto key = window.wait_for("\"pressed\": true");
  ASSERT_TRUE(key);
  EXPECT_EQ(field(*key, "keyval"), "q");

  const std::string text = "Grüße €";
  s.send(protocol::TextInput{text});
  std::string typed;
  while (typed.size() < text.size()) {
    auto commit = window.wait_for("\"commit\"");
    ASSERT_TRUE(commit) << "typed so far: " << typed;
    typed += field(*commit, "text");
  }
  EXPECT_EQ(typed, text);
}

// The controller's program killed or its cable pulled while it holds a key: nothing more comes
// from it, the connection would end only at its idle time-out, and the window's key repeat would
// type on until then.
TEST_F(WaylandHostSession, AKeyHeldByAControllerThatFellSilentIsLetGoWhileTheSessionLasts) {
  start_host();
  transport::testing::UdpImpairmentRelay path(host_->local_addr().port(), {});
  connect(path.port());
  auto& s = *started_->session;
  s.send(protocol::MouseEvent{0, 0.9f, 0.9f, 0, 0, 0});
  auto w = TestWindow::open(kBackground, kSquare, kSquareAt, /*focused=*/true);
  ASSERT_TRUE(w) << w.error().to_string();
  auto& window = **w;
  s.send(protocol::KeyEvent{"KeyJ", true, 0});
  auto press = window.wait_for("\"pressed\": true");
  ASSERT_TRUE(press);
  EXPECT_EQ(field(*press, "keyval"), "j");
  transport::testing::LinkConfig cut;
  cut.loss = 1;
  path.configure({cut, cut});
  std::optional<std::string> release;
  while ((release = window.wait_for("\"pressed\": false")) && field(*release, "keyval") != "j") {
  }
  ASSERT_TRUE(release) << "J was not let go";
  EXPECT_FALSE(disconnected_->load()) << "J was let go only when the session ended";
}

}  // namespace
}  // namespace tervalon::session
