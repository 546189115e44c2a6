// The Wayland screen layer (GNOME's screen cast through PipeWire, in a headless mutter of its own)
// against the X11 layer (XShm on an Xvfb of its own) at the same size, in one run: a whole session
// over loopback QUIC to a controller in the same process, on a moving picture and on a still
// screen. For each layer it prints the delay from the change on screen and from the capture to
// the controller holding the packet, and the CPU time per frame of the host (this process's host
// threads) and of the display server (Xvfb; mutter, PipeWire and WirePlumber).
//
//   bench_layers [--size WxH] [--frames N] [--still-seconds S]
//
// The moving picture is a square that moves every tick (about 30 per second) on a full-screen
// window of one colour; each tick waits for the frame it caused to arrive.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "headless_session.h"
#include "mutter_screen.h"
#include "private_server.h"
#include "tervalon/capture/screen_source.h"
#include "tervalon/session/controller.h"
#include "tervalon/session/host.h"
#include "tervalon/transport/node.h"
#include "tervalon/x11/connection.h"
#include "x11_screen.h"

using namespace tervalon;
using namespace std::chrono_literals;
namespace ctl = session::controller;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPassword = "bench234";
constexpr auto kTick = std::chrono::microseconds(1'000'000 / 30);
constexpr int kSquare = 120;

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A picture the benchmark changes: the square to a new place.
struct Picture {
  std::function<bool(int x, int y)> move_square;
};

// A full-screen X window of one colour with a square window on it.
class XPicture {
 public:
  static std::unique_ptr<XPicture> open(const std::string& display, int w, int h) {
    auto c = x11::Connection::open(display);
    if (!c) return nullptr;
    auto p = std::unique_ptr<XPicture>(new XPicture(std::move(*c)));
    p->create(0, 0, w, h, 0x2060c0);
    p->square_ = p->create(0, 0, kSquare, kSquare, 0xd04020);
    return p;
  }
  bool move(int x, int y) {
    XMoveWindow(c_.get(), square_, x, y);
    XFlush(c_.get());
    return true;
  }

 private:
  explicit XPicture(x11::Connection c) : c_(std::move(c)) {}
  Window create(int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    Window win = XCreateWindow(c_.get(), c_.root(), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(c_.get(), win);
    XSync(c_.get(), False);
    return win;
  }
  x11::Connection c_;
  Window square_ = 0;
};

struct Figures {
  std::size_t changes = 0, frames = 0;
  std::vector<double> change_to_received, capture_to_received;
  double host_cpu = 0, server_cpu = 0, seconds = 0;
};

// One session from a host streaming `screen` to a controller, both in this process.
class Session {
 public:
  Session(capture::ScreenSource& screen, std::vector<pid_t> server) : server_(std::move(server)) {
    bench::name_threads(host_io_, 2, "bench-host-io");
    bench::name_threads(ctl_io_, 2, "bench-ctl-io");
    const asio::ip::udp::endpoint loopback{asio::ip::make_address("127.0.0.1"), 0};
    auto host_node = transport::Node::bind(host_io_.get_executor(), loopback);
    auto ctl_node = transport::Node::bind(ctl_io_.get_executor(), loopback);
    if (!host_node || !ctl_node) return;
    session::host::HostOptions o{*host_node};
    o.hello = session::hello("100200300", "bench-host", std::vector<std::uint8_t>(32, 1));
    o.passwords = [] { return transport::auth::HostPasswords{std::string(kPassword), {}, {}}; };
    o.on_event = [](session::host::HostEvent) {};
    o.runtime = tervalon::Runtime{host_io_.get_executor(), &blocking_};
    o.pipeline_seams.open = [&screen](std::uint32_t, const capture::CaptureOptions& options) {
      auto list = capture::displays_of(screen);
      if (!list) return capture::CaptureResult<std::unique_ptr<capture::Capturer>>(std::unexpected(list.error()));
      return capture::open_on(screen, list->front().id, options);
    };
    o.pipeline_seams.hidden_generation = [] { return std::uint64_t{0}; };
    o.pipeline_seams.trace = [this](const session::pipeline::FrameTrace& t) {
      std::lock_guard lock(mu_);
      captured_[t.timestamp_us] = t.captured;
    };
    auto host = session::host::start_host(std::move(o));
    if (!host) return;
    host_ = std::move(*host);

    ctl::SignIn sign_in;
    sign_in.hello = session::hello("400500600", "bench-controller", std::vector<std::uint8_t>(32, 2));
    sign_in.password = std::string(kPassword);
    ctl::Options options;
    options.runtime = tervalon::Runtime{ctl_io_.get_executor(), &blocking_};
    auto started = asio::co_spawn(ctl_io_,
                                  ctl::connect_addr(*ctl_node, fmt::format("127.0.0.1:{}", host_->local_addr().port()),
                                                    21118, std::move(sign_in), [](std::uint8_t) {}, std::move(options)),
                                  asio::use_future)
                       .get();
    if (!started) {
      std::fprintf(stderr, "connect failed: %s\n", started.error().to_string().c_str());
      return;
    }
    started_.emplace(std::move(*started));
    asio::co_spawn(ctl_io_, receive(this, std::move(started_->events)), asio::detached);
  }

  ~Session() {
    if (started_) {
      asio::co_spawn(ctl_io_, started_->session->close(), asio::use_future).get();
      started_.reset();
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 30s, [&] { return received_all_; });
    }
    host_.reset();
    ctl_io_.stop();
    host_io_.stop();
    ctl_io_.join();
    host_io_.join();
  }

  bool ok() const { return started_.has_value(); }

  // Waits until `n` frames have come (the first picture, the encoder's start), then until none
  // came for half a second.
  bool settle(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return arrivals_.size() >= n; })) return false;
    for (std::size_t seen = 0; seen != arrivals_.size();) {
      seen = arrivals_.size();
      cv_.wait_for(lock, 500ms, [&] { return arrivals_.size() != seen; });
    }
    return true;
  }

  // Moves the square `changes` times, each tick waiting for the frame it caused.
  Figures moving(const Picture& picture, std::size_t changes, int w, int h) {
    Figures f;
    const auto begin = start_counting();
    std::size_t first_arrival = count();
    for (std::size_t i = 0; i < changes; ++i) {
      const auto t0 = Clock::now();
      const int x = int(i * 37 % std::size_t(w - kSquare)), y = int(i * 23 % std::size_t(h - kSquare));
      if (!picture.move_square(x, y)) break;
      ++f.changes;
      std::unique_lock lock(mu_);
      const std::size_t before = arrivals_.size();
      if (cv_.wait_for(lock, 2s, [&] { return arrivals_.size() > before; })) {
        f.change_to_received.push_back(ms(t0, arrivals_[before].at));
      }
      lock.unlock();
      std::this_thread::sleep_until(t0 + kTick);
    }
    // The last frame's stragglers.
    std::this_thread::sleep_for(200ms);
    stop_counting(f, begin, first_arrival);
    return f;
  }

  // Leaves the screen alone for `seconds`.
  Figures still(std::chrono::seconds seconds) {
    Figures f;
    const auto begin = start_counting();
    std::size_t first_arrival = count();
    std::this_thread::sleep_for(seconds);
    stop_counting(f, begin, first_arrival);
    return f;
  }

 private:
  struct Arrival {
    Clock::time_point at;
    std::uint64_t timestamp_us;
  };

  // Owns the receiving end; ends once the session's events do.
  static Task<void> receive(Session* self, ctl::EventReceiver rx) {
    for (;;) {
      auto ev = co_await rx.recv();
      if (!ev) break;
      if (auto* v = std::get_if<ctl::ControllerEvent::Video>(&ev->value)) {
        std::lock_guard lock(self->mu_);
        self->arrivals_.push_back({Clock::now(), v->packet.timestamp_us});
        self->cv_.notify_all();
      }
    }
    std::lock_guard lock(self->mu_);
    self->received_all_ = true;
    self->cv_.notify_all();
  }

  std::size_t count() {
    std::lock_guard lock(mu_);
    return arrivals_.size();
  }

  Clock::time_point start_counting() {
    cpu_before_ = bench::cpu_by_thread();
    server_before_ = bench::cpu_of_processes(server_);
    return Clock::now();
  }

  void stop_counting(Figures& f, Clock::time_point begin, std::size_t first_arrival) {
    f.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const auto after = bench::cpu_by_thread();
    for (const auto& [name, secs] : after) {
      // Everything but the controller's side and this thread, which only drives the picture.
      if (name == "bench-ctl-io" || name == "bench_layers") continue;
      f.host_cpu += secs - (cpu_before_.count(name) ? cpu_before_.at(name) : 0.0);
    }
    f.server_cpu = bench::cpu_of_processes(server_) - server_before_;
    std::lock_guard lock(mu_);
    f.frames = arrivals_.size() - first_arrival;
    for (std::size_t i = first_arrival; i < arrivals_.size(); ++i) {
      auto it = captured_.find(arrivals_[i].timestamp_us);
      if (it != captured_.end()) f.capture_to_received.push_back(ms(it->second, arrivals_[i].at));
    }
  }

  std::vector<pid_t> server_;
  asio::thread_pool host_io_{2}, ctl_io_{2}, blocking_{2};
  std::shared_ptr<session::host::HostHandle> host_;
  std::optional<ctl::Started> started_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Arrival> arrivals_;
  bool received_all_ = false;
  std::map<std::uint64_t, Clock::time_point> captured_;
  std::map<std::string, double> cpu_before_;
  double server_before_ = 0;
};

void print(const char* layer, const char* scene, const Figures& f) {
  const double frames = double(f.frames);
  auto per_frame = [&](double cpu) { return frames > 0 ? cpu / frames * 1000 : 0.0; };
  if (f.changes > 0) {
    std::printf("%-8s %-7s %4zu frames  change-to-received median %6.1f ms p99 %6.1f ms  "
                "capture-to-received median %5.1f ms p99 %5.1f ms  CPU/frame host %5.2f ms, display server %6.2f ms\n",
                layer, scene, f.frames, bench::percentile(f.change_to_received, 0.5),
                bench::percentile(f.change_to_received, 0.99), bench::percentile(f.capture_to_received, 0.5),
                bench::percentile(f.capture_to_received, 0.99), per_frame(f.host_cpu), per_frame(f.server_cpu));
  } else {
    std::printf("%-8s %-7s %4zu frames in %.1f s  CPU/s host %5.1f ms, display server %5.1f ms\n", layer,
                scene, f.frames, f.seconds, f.host_cpu / f.seconds * 1000, f.server_cpu / f.seconds * 1000);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int w = 1280, h = 720;
  std::size_t frames = 150;
  int still_seconds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size") std::sscanf(argv[++i], "%dx%d", &w, &h);
    if (a == "--frames") frames = std::size_t(std::max(10, std::atoi(argv[++i])));
    if (a == "--still-seconds") still_seconds = std::max(1, std::atoi(argv[++i]));
  }

  auto xvfb = x11::testing::PrivateServer::start(w, h);
  if (!xvfb) {
    std::fprintf(stderr, "cannot start Xvfb: %s\n", xvfb.error().to_string().c_str());
    return 1;
  }
  auto gnome = wayland::testing::HeadlessSession::start(w, h);
  if (!gnome) {
    std::fprintf(stderr, "cannot start the headless GNOME session: %s\n", gnome.error().to_string().c_str());
    return 1;
  }
  std::printf("screen layers at %dx%d, one session each over loopback; moving: %zu ticks, still: %d s\n", w, h,
              frames, still_seconds);

  {
    capture::x11::X11Screen screen(xvfb->name());
    auto picture = XPicture::open(xvfb->name(), w, h);
    Session s(screen, {xvfb->pid()});
    if (!picture || !s.ok() || !s.settle(1)) {
      std::fprintf(stderr, "the X11 session did not start\n");
      return 1;
    }
    print("X11", "moving", s.moving({[&](int x, int y) { return picture->move(x, y); }}, frames, w, h));
    s.settle(0);
    print("X11", "still", s.still(std::chrono::seconds(still_seconds)));
  }
  {
    capture::mutter::MutterScreen screen;
    auto window = wayland::testing::TestWindow::open(0x2060c0, 0xd04020, {0, 0, kSquare, kSquare});
    if (!window) {
      std::fprintf(stderr, "no Wayland window: %s\n", window.error().to_string().c_str());
      return 1;
    }
    Session s(screen, (*gnome)->desktop_pids());
    if (!s.ok() || !s.settle(1)) {
      std::fprintf(stderr, "the Wayland session did not start\n");
      return 1;
    }
    auto move = [&](int x, int y) {
      return bool((*window)->command(fmt::format("square {} {} {} {}", x, y, kSquare, kSquare)));
    };
    print("Wayland", "moving", s.moving({move}, frames, w, h));
    s.settle(0);
    print("Wayland", "still", s.still(std::chrono::seconds(still_seconds)));
  }
  return 0;
}
