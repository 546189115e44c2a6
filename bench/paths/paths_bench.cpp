// A host and a controller in one process, joined through the impairment relay on 127.0.0.1, for
// each of four paths: 20 ms round trip clean; 50 ms with 1 % loss; 100 ms with 5 % loss; 50 ms
// capped at 10 Mbit/s. Per path three phases:
//   idle      video and mouse moves only;
//   upload    the same while one file goes controller -> host (the input's direction);
//   download  the same while one file goes host -> controller (the video's direction).
// Video: frames per second received, capture-to-received delay above the one-way delay (median,
// p99), the longest gap between frames (how long the picture stays frozen), bit rate. Input: a
// mouse move every 20 ms, the delay from the controller's send to the host's injector above the
// one-way delay. Files: the transfer's throughput, against a plain TCP copy of the same size over
// the same impairment model, run between two network namespaces joined by TUN devices (root
// only; "n/a" otherwise). The file size is scaled per path so each transfer takes seconds.
//
// Usage: bench_paths [--seconds N=5] [--scene pattern|desktop] [--only substring]
//                    [--mib-scale F=1]
// The desktop scene (a still desktop with a scrolling window) captures nothing real but needs
// the X display's bounds for input: run it under xvfb-run -s "-screen 0 1920x1080x24".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tervalon/capture/capture.h"
#include "tervalon/input/input.h"
#include "tervalon/session/controller.h"
#include "tervalon/session/host.h"
#include "tervalon/transport/node.h"
#include "tervalon/transport/testing/impairment.h"

using namespace tervalon;
using namespace std::chrono_literals;
namespace ctl = session::controller;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using transport::testing::PathConfig;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::string_view kPassword = "bench234";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ---- a desktop-like picture ------------------------------------------------------------------

// A still desktop with a few windows of text, one of which scrolls by a line every frame, and a
// pointer that wanders: most of the screen stays the same, a window's worth changes.
class DesktopScene final : public capture::Capturer {
 public:
  DesktopScene() : frame_{std::vector<std::uint8_t>(kWidth * kHeight * 4), kWidth * 4, kWidth, kHeight} {
    std::mt19937 gen(7);
    text_.resize(kTextW * kTextH * 4);
    // Lines of "glyphs": short dark runs on white, 16-pixel line pitch.
    for (std::uint32_t y = 0; y < kTextH; ++y)
      for (std::uint32_t x = 0; x < kTextW; ++x) {
        const bool ink = (y % 16) < 11 && (y % 16) > 2 && ((gen() % 5) == 0 || ((x / 7 + y / 16) % 11) < 6) &&
                         (gen() % 3) != 0;
        const std::uint8_t v = ink ? 30 : 250;
        std::memset(&text_[(y * kTextW + x) * 4], v, 3);
        text_[(y * kTextW + x) * 4 + 3] = 255;
      }
    auto& d = frame_.data;
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        auto* p = &d[(y * kWidth + x) * 4];
        p[0] = static_cast<std::uint8_t>(90 + y / 12);
        p[1] = 60;
        p[2] = 40;
        p[3] = 255;
      }
    // Two still windows.
    blit_text(100, 120, 700, 500, 0);
    blit_text(1000, 600, 800, 380, 333);
  }

  capture::CaptureResult<std::optional<capture::Frame>> next_frame(std::chrono::milliseconds timeout) override {
    const auto now = Clock::now();
    const auto due = last_ ? *last_ + 33'333'333ns : now;
    if (due > now) {
      if (due - now > timeout) {
        std::this_thread::sleep_for(timeout);
        return std::optional<capture::Frame>{};
      }
      std::this_thread::sleep_until(due);
    }
    last_ = std::max(due, now - 100ms);
    ++n_;
    // The scrolling window: its text moves up by 4 lines a frame.
    blit_text(700, 250, 900, 600, static_cast<std::uint32_t>(n_ * 16 * 4 / 3));
    // The pointer: a small box wandering across the screen.
    const std::uint32_t px = 200 + static_cast<std::uint32_t>(n_ * 13) % 1500;
    const std::uint32_t py = 100 + static_cast<std::uint32_t>(n_ * 7) % 800;
    capture::Frame out = frame_;
    for (std::uint32_t y = py; y < py + 20; ++y)
      for (std::uint32_t x = px; x < px + 12; ++x) std::memset(&out.data[(y * kWidth + x) * 4], 255, 3);
    return std::optional<capture::Frame>(std::move(out));
  }

 private:
  static constexpr std::uint32_t kTextW = 900, kTextH = 2048;
  void blit_text(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint32_t scroll) {
    for (std::uint32_t y = 0; y < h; ++y)
      std::memcpy(&frame_.data[((y0 + y) * kWidth + x0) * 4], &text_[((y + scroll) % kTextH) * kTextW * 4],
                  std::min(w, kTextW) * 4);
  }
  capture::Frame frame_;
  std::vector<std::uint8_t> text_;
  std::optional<Clock::time_point> last_;
  std::uint64_t n_ = 0;
};

// ---- the host's injector: when each move arrived ----------------------------------------------

struct Moves {
  std::mutex mu;
  std::vector<Clock::time_point> sent;      // by sequence
  std::vector<Clock::time_point> injected;  // in order
};

class TimingInjector final : public input::InputInjector {
 public:
  explicit TimingInjector(std::shared_ptr<Moves> m) : m_(std::move(m)) {}
  using R = std::expected<void, input::InputError>;
  R move_to(double, double) override {
    std::lock_guard l(m_->mu);
    m_->injected.push_back(Clock::now());
    return {};
  }
  R button(std::uint8_t, bool) override { return {}; }
  R scroll(double, double) override { return {}; }
  R key(std::string_view, bool) override { return {}; }
  R type_text(std::string_view) override { return {}; }
  void release_all() override {}

 private:
  std::shared_ptr<Moves> m_;
};

// ---- TCP over the same impairment ------------------------------------------------------------

// Seconds for `bytes` over one TCP connection from side A to side B of a TunPath; 0 when the
// path cannot be made.
double tcp_copy(const PathConfig& path, std::uint64_t bytes, std::string* why) {
  auto tun = transport::testing::TunPath::create(path, why, 5);
  if (!tun) return 0;
  int listener = -1, client = -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5201);
  ::inet_pton(AF_INET, transport::testing::TunPath::kAddressB, &addr.sin_addr);
  tun->run_in(false, [&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) {
      ::close(listener);
      listener = -1;
    }
  });
  tun->run_in(true, [&] { client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  if (listener < 0 || client < 0) {
    if (why) *why = "cannot open TCP sockets in the namespaces";
    return 0;
  }
  const auto start = Clock::now();
  std::thread receiver([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf(256 * 1024);
    std::uint64_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    ::close(c);
  });
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::vector<char> buf(256 * 1024, 'x');
    std::uint64_t left = bytes;
    while (left > 0) {
      const ssize_t n = ::write(client, buf.data(), std::min<std::uint64_t>(left, buf.size()));
      if (n <= 0) break;
      left -= static_cast<std::uint64_t>(n);
    }
  }
  receiver.join();
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(client);
  ::close(listener);
  return t;
}

// ---- one path ----------------------------------------------------------------------------------

struct PathSpec {
  std::string name;
  std::chrono::milliseconds rtt;
  double loss;
  std::uint64_t rate_bps;
  double mib;  // file size for this path
};

struct PhaseResult {
  double seconds = 0, fps = 0, delay_med = 0, delay_p99 = 0, max_gap = 0, gap_p99 = 0, mbit = 0;
  std::size_t keyframes = 0;
  double input_med = 0, input_p99 = 0;
  std::size_t input_n = 0;
  double file_s = 0;  // 0: no file in this phase
  bool file_failed = false;
};

struct Arrival {
  Clock::time_point at;
  std::uint64_t timestamp_us;
  std::size_t bytes;
  bool keyframe;
};

void print_phase(const char* name, const PhaseResult& r, double mib) {
  std::printf("  %-9s %5.1f fps  delay+ %6.1f / %6.1f ms  freeze max %6.0f ms (p99 gap %5.0f)  "
              "%5.2f Mbit/s  %2zu key  input+ %6.1f / %6.1f ms (n=%zu)",
              name, r.fps, r.delay_med, r.delay_p99, r.max_gap, r.gap_p99, r.mbit, r.keyframes,
              r.input_med, r.input_p99, r.input_n);
  if (r.file_s > 0)
    std::printf("  file %.1f MiB %s in %.1f s = %.2f Mbit/s", mib, r.file_failed ? "FAILED" : "",
                r.file_s, mib * 8 * 1.048576 / r.file_s);
  std::printf("\n");
  std::fflush(stdout);
}

int run_path(const PathSpec& spec, int seconds, bool desktop, const fs::path& root) {
  const auto path = PathConfig::symmetric(spec.rtt, spec.loss, 1, spec.rate_bps, 100ms);
  const double one_way = ms(spec.rtt) / 2;
  std::printf("%s  (one-way %.0f ms, loss %.0f %%, %s)\n", spec.name.c_str(), one_way, spec.loss * 100,
              spec.rate_bps ? fmt::format("{} Mbit/s, 100 ms queue", spec.rate_bps / 1'000'000).c_str()
                            : "no rate cap");

  asio::thread_pool host_io(2), ctl_io(2), blocking(4);
  const asio::ip::udp::endpoint loopback{asio::ip::make_address("127.0.0.1"), 0};
  auto host_node = transport::Node::bind(host_io.get_executor(), loopback);
  auto ctl_node = transport::Node::bind(ctl_io.get_executor(), loopback);
  if (!host_node || !ctl_node) {
    std::fprintf(stderr, "cannot bind\n");
    return 1;
  }

  auto capture_mu = std::make_shared<std::mutex>();
  auto capture_times = std::make_shared<std::vector<Clock::time_point>>();
  auto moves = std::make_shared<Moves>();
  const fs::path host_dl = root / "host-dl", ctl_dl = root / "ctl-dl", src = root / "src";
  fs::create_directories(host_dl);
  fs::create_directories(ctl_dl);
  fs::create_directories(src);
  const auto file_bytes = static_cast<std::uint64_t>(spec.mib * 1024 * 1024);
  const fs::path up_file = src / "up.bin", down_file = src / "down.bin";
  for (const auto& f : {up_file, down_file}) {
    std::ofstream out(f, std::ios::binary);
    std::mt19937_64 gen(1);
    std::vector<std::uint64_t> block(1 << 16);
    for (auto& w : block) w = gen();
    for (std::uint64_t left = file_bytes; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, block.size() * 8);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
  }

  session::host::HostOptions o{*host_node};
  o.hello = session::hello("100200300", "bench-host", std::vector<std::uint8_t>(32, 1));
  o.passwords = [] { return transport::auth::HostPasswords{std::string(kPassword), {}, {}}; };
  o.on_event = [](session::host::HostEvent) {};
  o.download_dir = host_dl;
  o.injector_factory = [moves]() -> session::input::InjectorResult {
    return std::unique_ptr<input::InputInjector>(std::make_unique<TimingInjector>(moves));
  };
  if (!desktop) {
    o.test_pattern = session::pipeline::TestPatternSize{kWidth, kHeight};
  } else {
    o.pipeline_seams.open = [](std::uint32_t, const capture::CaptureOptions&)
        -> capture::CaptureResult<std::unique_ptr<capture::Capturer>> {
      return std::unique_ptr<capture::Capturer>(std::make_unique<DesktopScene>());
    };
  }
  o.runtime = tervalon::Runtime{host_io.get_executor(), &blocking};
  o.pipeline_seams.hidden_generation = [capture_mu, capture_times]() -> std::uint64_t {
    std::lock_guard lock(*capture_mu);
    capture_times->push_back(Clock::now());
    return 0;
  };
  auto host = session::host::start_host(std::move(o));
  if (!host) {
    std::fprintf(stderr, "host failed to start: %s\n", host.error().to_string().c_str());
    return 1;
  }
  transport::testing::UdpImpairmentRelay relay((*host)->local_addr().port(), path, 3);

  ctl::SignIn sign_in;
  sign_in.hello = session::hello("400500600", "bench-controller", std::vector<std::uint8_t>(32, 2));
  sign_in.password = std::string(kPassword);
  ctl::Options options;
  options.runtime = tervalon::Runtime{ctl_io.get_executor(), &blocking};
  options.download_dir = ctl_dl;
  auto started = asio::co_spawn(ctl_io,
                                ctl::connect_addr(*ctl_node, fmt::format("127.0.0.1:{}", relay.port()),
                                                  21118, std::move(sign_in), [](std::uint8_t) {},
                                                  std::move(options)),
                                asio::use_future)
                     .get();
  if (!started) {
    std::fprintf(stderr, "connect failed: %s\n", started.error().to_string().c_str());
    return 1;
  }
  auto session = started->session;

  // Receives events until `until`, or (when `transfer`) until a transfer ends; sends a mouse
  // move every 20 ms meanwhile.
  std::atomic<bool> closed{false};
  auto phase = [&](Clock::time_point until, bool transfer, Clock::time_point max_until,
                   std::vector<Arrival>& arrivals, bool& failed) -> Task<bool> {
    // The mover may outlive this phase by one tick: it owns what it uses.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto mouse = [](std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Moves> moves,
                    std::shared_ptr<ctl::ControllerSession> session) -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (std::uint32_t i = 0; !*stop; ++i) {
        {
          std::lock_guard l(moves->mu);
          moves->sent.push_back(Clock::now());
        }
        const float x = static_cast<float>(i % 2 ? 0.25 : 0.75) + static_cast<float>(i % 1000) * 1e-4f;
        session->send(protocol::MouseEvent{0, x, 0.5f, 0, 0, 0});
        t.expires_after(20ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    };
    asio::co_spawn(ctl_io, mouse(stop, moves, session), asio::detached);
    bool done = false;
    for (;;) {
      const auto now = Clock::now();
      const auto limit = transfer ? (done ? until : max_until) : until;
      if (now >= limit || (transfer && done && now >= until)) break;
      auto ev = co_await async::with_timeout(started->events.recv(), limit - now);
      if (!ev) continue;
      if (!*ev) {
        closed = true;
        break;
      }
      if (auto* v = std::get_if<ctl::ControllerEvent::Video>(&(*ev)->value)) {
        arrivals.push_back({Clock::now(), v->packet.timestamp_us,
                            v->packet.data.size() + transport::VideoPacket::kHeaderSize,
                            v->packet.keyframe});
      } else if (auto* t = std::get_if<ctl::ControllerEvent::Transfer>(&(*ev)->value)) {
        if (std::holds_alternative<session::TransferEvent::Finished>(t->event.value) ||
            std::holds_alternative<session::TransferEvent::Failed>(t->event.value)) {
          failed = std::holds_alternative<session::TransferEvent::Failed>(t->event.value);
          done = true;
          if (transfer) break;
        }
      } else if (auto* c = std::get_if<ctl::ControllerEvent::Closed>(&(*ev)->value)) {
        std::printf("  session closed: %s\n", c->reason.value_or("(local)").c_str());
        closed = true;
        break;
      }
    }
    *stop = true;
    co_return done;
  };

  auto summarise = [&](const std::vector<Arrival>& arrivals, Clock::time_point begin,
                       Clock::time_point end, std::size_t moves_from, std::size_t injected_from) {
    PhaseResult r;
    r.seconds = std::chrono::duration<double>(end - begin).count();
    std::vector<Clock::time_point> captures;
    {
      std::lock_guard lock(*capture_mu);
      captures = *capture_times;
    }
    std::vector<double> delays, gaps;
    std::size_t bytes = 0;
    auto prev = begin;
    for (const auto& a : arrivals) {
      bytes += a.bytes;
      r.keyframes += a.keyframe;
      gaps.push_back(ms(a.at - prev));
      prev = a.at;
      if (captures.empty()) continue;
      const auto encoded = captures.front() + std::chrono::microseconds(a.timestamp_us);
      auto it = std::upper_bound(captures.begin(), captures.end(), encoded);
      if (it == captures.begin()) continue;
      delays.push_back(ms(a.at - *std::prev(it)) - one_way);
    }
    gaps.push_back(ms(end - prev));
    r.fps = static_cast<double>(arrivals.size()) / r.seconds;
    r.delay_med = percentile(delays, 0.5);
    r.delay_p99 = percentile(delays, 0.99);
    r.max_gap = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
    r.gap_p99 = percentile(gaps, 0.99);
    r.mbit = static_cast<double>(bytes) * 8 / r.seconds / 1e6;
    std::vector<double> input;
    {
      std::lock_guard l(moves->mu);
      for (std::size_t k = injected_from; k < moves->injected.size(); ++k) {
        const std::size_t s = moves_from + (k - injected_from);
        if (s >= moves->sent.size()) break;
        input.push_back(ms(moves->injected[k] - moves->sent[s]) - one_way);
      }
    }
    r.input_med = percentile(input, 0.5);
    r.input_p99 = percentile(input, 0.99);
    r.input_n = input.size();
    return r;
  };

  auto mark = [&] {
    std::lock_guard l(moves->mu);
    // Moves still on their way belong to the phase that sent them.
    return std::pair{moves->sent.size(), moves->injected.size()};
  };
  auto settle = [&] {
    // Let the previous phase's moves land, so the sent and injected lists line up again.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard l(moves->mu);
        if (moves->injected.size() >= moves->sent.size()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard l(moves->mu);
    moves->injected.resize(moves->sent.size());  // keeps later phases aligned
    return false;
  };

  // Warm-up: the first key frame and the encoder's start.
  {
    std::vector<Arrival> a;
    bool f = false;
    asio::co_spawn(ctl_io, phase(Clock::now() + 2s, false, {}, a, f), asio::use_future).get();
  }
  const auto max_transfer = std::chrono::seconds(std::max(60, seconds * 12));
  struct Named {
    const char* name;
    int kind;  // 0 idle, 1 upload, 2 download
  };
  for (const auto& ph : {Named{"idle", 0}, Named{"upload", 1}, Named{"download", 2}}) {
    if (closed) break;
    settle();
    const auto [m0, i0] = mark();
    std::vector<Arrival> arrivals;
    bool failed = false;
    const auto begin = Clock::now();
    if (ph.kind == 1) {
      auto upload = asio::co_spawn(ctl_io, session->upload_paths({up_file}), asio::use_future).get();
      if (!upload) std::printf("  upload did not start\n");
    } else if (ph.kind == 2) {
      session->download(down_file.string());
    }
    const bool done = asio::co_spawn(ctl_io,
                                     phase(begin + std::chrono::seconds(seconds), ph.kind != 0,
                                           begin + max_transfer, arrivals, failed),
                                     asio::use_future)
                          .get();
    const auto end = Clock::now();
    settle();
    auto r = summarise(arrivals, begin, end, m0, i0);
    if (ph.kind != 0) {
      r.file_s = r.seconds;
      r.file_failed = failed || !done;
    }
    print_phase(ph.name, r, spec.mib);
    fs::remove_all(host_dl);
    fs::remove_all(ctl_dl);
    fs::create_directories(host_dl);
    fs::create_directories(ctl_dl);
  }
  const auto up = relay.up_stats(), down = relay.down_stats();
  std::printf("  relay     up %llu packets (%llu lost, %llu queue drops, max queue %zu B), "
              "down %llu packets (%llu lost, %llu queue drops, max queue %zu B)\n",
              (unsigned long long)up.packets, (unsigned long long)up.lost,
              (unsigned long long)up.queue_drops, up.max_queue_bytes, (unsigned long long)down.packets,
              (unsigned long long)down.lost, (unsigned long long)down.queue_drops, down.max_queue_bytes);

  asio::co_spawn(ctl_io, session->close(), asio::use_future).get();
  session.reset();
  std::this_thread::sleep_for(300ms);  // the host sees the close and stops its capture thread
  host->reset();

  std::string why;
  const double tcp = tcp_copy(path, file_bytes, &why);
  if (tcp > 0)
    std::printf("  TCP copy  %.1f MiB in %.1f s = %.2f Mbit/s (same impairment, TUN between namespaces)\n",
                spec.mib, tcp, spec.mib * 8 * 1.048576 / tcp);
  else
    std::printf("  TCP copy  n/a (%s)\n", why.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  bool desktop = false;
  std::string only;
  double scale = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--scene") desktop = std::string(argv[i + 1]) == "desktop";
    else if (a == "--only") only = argv[i + 1];
    else if (a == "--mib-scale") scale = std::atof(argv[i + 1]);
  }
  // File sizes scaled so each transfer takes seconds rather than minutes.
  const std::vector<PathSpec> paths = {
      {"20 ms RTT, clean", 20ms, 0, 0, 64},
      {"50 ms RTT, 1 % loss", 50ms, 0.01, 0, 8},
      {"100 ms RTT, 5 % loss", 100ms, 0.05, 0, 2},
      {"50 ms RTT, 10 Mbit/s", 50ms, 0, 10'000'000, 8},
  };
  std::printf("paths bench: %s, 1920x1080, %d s per phase; delay+ and input+ are above the one-way "
              "delay (median / p99)\n",
              desktop ? "desktop scene" : "test pattern", seconds);
  std::string pattern = (fs::temp_directory_path() / "tervalon-paths-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  int rc = 0;
  for (auto p : paths) {
    if (!only.empty() && p.name.find(only) == std::string::npos) continue;
    p.mib *= scale;
    rc |= run_path(p, seconds, desktop, root);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
