// One host streaming a 1920x1080 picture to one controller over loopback QUIC, in one process,
// for a fixed time. Prints frames per second received, the delay from capture to the controller
// holding the whole packet and where that time goes, bytes per second, CPU time per frame on each
// side and the process's peak memory.
//
// Usage: bench_session [seconds=10] [quality=0] [--desktop | --screen] [--slices N]
//   --desktop   a desktop-like moving picture instead of the test pattern
//   --screen    the real screen (under xvfb-run: a still screen, which should cost nearly nothing)
//   --slices N  slices (and encoder threads) per picture; default the pipeline's own choice, 1 is
//               the single-slice encoder
//
// For a CPU profile of the same run: perf record -g build/bench/session/bench_session 5
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_stats.h"
#include "desktop_scene.h"
#include "tervalon/base/thread.h"
#include "tervalon/session/controller.h"
#include "tervalon/session/host.h"
#include "tervalon/transport/node.h"

using namespace tervalon;
using namespace std::chrono_literals;
namespace ctl = session::controller;
using bench::cpu_by_thread;
using bench::name_threads;
using bench::percentile;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::string_view kPassword = "bench234";

double load_average() {
  std::ifstream f("/proc/loadavg");
  double v = 0;
  f >> v;
  return v;
}

double peak_memory_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The desktop-like picture as a screen: paced like the test pattern, its motion following the
// clock, its buffers reused.
class DesktopScreen final : public capture::Capturer {
 public:
  DesktopScreen(std::uint32_t w, std::uint32_t h) : scene_(w, h), w_(w), h_(h) {}

  capture::CaptureResult<std::optional<capture::Frame>> next_frame(
      std::chrono::milliseconds timeout) override {
    if (last_) {
      const auto due = *last_ + session::pipeline::kFrameInterval;
      const auto now = Clock::now();
      if (due - now > timeout) {
        std::this_thread::sleep_for(timeout);
        return std::optional<capture::Frame>();
      }
      std::this_thread::sleep_until(due);
    }
    last_ = Clock::now();
    capture::Frame f;
    f.data = std::move(spare_);
    spare_.clear();
    const int index = static_cast<int>((*last_ - created_) / session::pipeline::kFrameInterval);
    scene_.render(index, f.data, std::size_t{w_} * 4);
    f.width = w_;
    f.height = h_;
    f.stride = std::size_t{w_} * 4;
    f.captured_at = *last_;
    return std::optional<capture::Frame>(std::move(f));
  }
  void recycle(capture::Frame frame) override { spare_ = std::move(frame.data); }

 private:
  bench::Desktop scene_;
  std::uint32_t w_, h_;
  Clock::time_point created_ = Clock::now();
  std::optional<Clock::time_point> last_;
  std::vector<std::uint8_t> spare_;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  std::uint32_t quality = 0;
  bool desktop = false;
  bool screen = false;
  std::uint32_t slices = 0;
  for (int i = 1, positional = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--desktop") {
      desktop = true;
    } else if (a == "--screen") {
      screen = true;
    } else if (a == "--slices" && i + 1 < argc) {
      slices = static_cast<std::uint32_t>(std::max(1, std::atoi(argv[++i])));
    } else if (positional++ == 0) {
      seconds = std::max(1, std::atoi(argv[i]));
    } else {
      quality = static_cast<std::uint32_t>(std::atoi(argv[i]));
    }
  }

  // Host and controller on pools of their own, so each side's CPU time can be read apart.
  constexpr int kIoThreads = 2;
  asio::thread_pool host_io(kIoThreads), ctl_io(kIoThreads), blocking(2);
  name_threads(host_io, kIoThreads, "bench-host-io");
  name_threads(ctl_io, kIoThreads, "bench-ctl-io");
  name_threads(blocking, 2, "bench-blocking");

  const asio::ip::udp::endpoint loopback{asio::ip::make_address("127.0.0.1"), 0};
  auto host_node = transport::Node::bind(host_io.get_executor(), loopback);
  auto ctl_node = transport::Node::bind(ctl_io.get_executor(), loopback);
  if (!host_node || !ctl_node) {
    std::fprintf(stderr, "cannot bind: %s\n",
                 (!host_node ? host_node.error() : ctl_node.error()).to_string().c_str());
    return 1;
  }

  // Where each frame's time went inside the capture thread, by its timestamp.
  auto trace_mu = std::make_shared<std::mutex>();
  auto traces = std::make_shared<std::map<std::uint64_t, session::pipeline::FrameTrace>>();

  session::host::HostOptions o{*host_node};
  o.hello = session::hello("100200300", "bench-host", std::vector<std::uint8_t>(32, 1));
  o.passwords = [] { return transport::auth::HostPasswords{std::string(kPassword), {}, {}}; };
  o.on_event = [](session::host::HostEvent) {};
  if (desktop) {
    o.pipeline_seams.open = [](std::uint32_t, const capture::CaptureOptions&)
        -> capture::CaptureResult<std::unique_ptr<capture::Capturer>> {
      return std::make_unique<DesktopScreen>(kWidth, kHeight);
    };
  } else if (!screen) {
    o.test_pattern = session::pipeline::TestPatternSize{kWidth, kHeight};
  }
  o.runtime = session::Runtime{host_io.get_executor(), &blocking};
  o.pipeline_seams.hidden_generation = [] { return std::uint64_t{0}; };
  o.pipeline_seams.slices = slices;
  o.pipeline_seams.trace = [trace_mu, traces](const session::pipeline::FrameTrace& t) {
    std::lock_guard lock(*trace_mu);
    (*traces)[t.timestamp_us] = t;
  };
  auto host = session::host::start_host(std::move(o));
  if (!host) {
    std::fprintf(stderr, "host failed to start: %s\n", host.error().to_string().c_str());
    return 1;
  }

  ctl::SignIn sign_in;
  sign_in.hello = session::hello("400500600", "bench-controller", std::vector<std::uint8_t>(32, 2));
  sign_in.password = std::string(kPassword);
  ctl::Options options;
  options.runtime = session::Runtime{ctl_io.get_executor(), &blocking};
  const auto target = fmt::format("127.0.0.1:{}", (*host)->local_addr().port());
  auto started = asio::co_spawn(ctl_io,
                                ctl::connect_addr(*ctl_node, target, 21118, std::move(sign_in),
                                                  [](std::uint8_t) {}, std::move(options)),
                                asio::use_future)
                     .get();
  if (!started) {
    std::fprintf(stderr, "connect failed: %s\n", started.error().to_string().c_str());
    return 1;
  }
  if (quality != 0) started->session->control(protocol::ControlKind::SetQuality, quality);

  struct Arrival {
    Clock::time_point at;
    std::uint64_t timestamp_us;
    std::size_t bytes;
    bool keyframe;
  };
  std::vector<Arrival> arrivals;
  arrivals.reserve(static_cast<std::size_t>(seconds) * 64);

  // Warm up one second and at least until the first key frame (the encoder's start), then
  // measure.
  auto consume = [&](Clock::time_point until, bool keep) -> Task<void> {
    bool any = keep;
    const auto limit = until + 30s;
    for (;;) {
      const auto left = (any ? until : limit) - Clock::now();
      if (left <= Clock::duration::zero()) break;
      auto ev = co_await async::with_timeout(started->events.recv(), left);
      if (!ev) {
        if (any) break;
        continue;
      }
      if (!*ev) co_return;
      auto* v = std::get_if<ctl::ControllerEvent::Video>(&(*ev)->value);
      if (v) any = true;
      if (v && keep)
        arrivals.push_back({Clock::now(), v->packet.timestamp_us,
                            v->packet.data.size() + transport::VideoPacket::kHeaderSize,
                            v->packet.keyframe});
      if (!keep && any && Clock::now() >= until) break;
    }
  };
  asio::co_spawn(ctl_io, consume(Clock::now() + 1s, false), asio::use_future).get();
  const auto cpu_before = cpu_by_thread();
  const auto begin = Clock::now();
  asio::co_spawn(ctl_io, consume(begin + std::chrono::seconds(seconds), true), asio::use_future).get();
  const auto end = Clock::now();
  const auto cpu_after = cpu_by_thread();

  // Each arrival matched with its trace: capture to received, and the stages in between.
  std::map<std::uint64_t, session::pipeline::FrameTrace> by_stamp;
  {
    std::lock_guard lock(*trace_mu);
    by_stamp = *traces;
  }
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  std::vector<double> delays_ms, from_wait_ms, wait_ms, capture_ms, convert_ms, encode_ms, queue_ms, deliver_ms;
  std::size_t bytes = 0, keyframes = 0;
  std::uint32_t used_slices = 0;
  for (const auto& a : arrivals) {
    bytes += a.bytes;
    keyframes += a.keyframe ? 1 : 0;
    auto it = by_stamp.find(a.timestamp_us);
    if (it == by_stamp.end()) continue;
    const auto& t = it->second;
    used_slices = t.slices;
    delays_ms.push_back(ms(t.captured, a.at));
    from_wait_ms.push_back(ms(t.waiting, a.at));
    wait_ms.push_back(ms(t.waiting, t.captured));
    capture_ms.push_back(ms(t.captured, t.arrived));
    convert_ms.push_back(ms(t.arrived, t.converted));
    encode_ms.push_back(ms(t.converted, t.encoded));
    queue_ms.push_back(ms(t.encoded, t.queued));
    deliver_ms.push_back(ms(t.encoded, a.at));
  }

  auto cpu_of = [&](auto pred) {
    double total = 0;
    for (const auto& [name, secs] : cpu_after)
      if (pred(name)) total += secs - (cpu_before.count(name) ? cpu_before.at(name) : 0.0);
    return total;
  };
  const double host_cpu = cpu_of([](const std::string& n) {
    return n == "bench-host-io" || n.rfind("tervalon-pipe", 0) == 0;
  });
  const double ctl_cpu = cpu_of([](const std::string& n) { return n == "bench-ctl-io"; });
  // The encoder's own threads are started by the capture thread and inherit its name.
  const double pipeline_cpu =
      cpu_of([](const std::string& n) { return n.rfind("tervalon-pipe", 0) == 0; });

  const double elapsed = std::chrono::duration<double>(end - begin).count();
  const double frames = static_cast<double>(arrivals.size());
  std::printf("session over loopback: %s, quality %u, %u slice(s), %.1f s measured\n",
              screen    ? "the screen"
              : desktop ? "1920x1080 desktop-like picture"
                        : "1920x1080 test pattern",
              quality, used_slices, elapsed);
  std::printf("  frames received        %zu (%.1f per second, %zu key frames)\n", arrivals.size(),
              frames / elapsed, keyframes);
  std::printf("  capture-to-received    median %.2f ms, p99 %.2f ms\n", percentile(delays_ms, 0.5),
              percentile(delays_ms, 0.99));
  std::printf("  from the start of the wait median %.2f ms, p99 %.2f ms (what earlier versions of this\n"
              "                         bench reported as capture-to-received)\n",
              percentile(from_wait_ms, 0.5), percentile(from_wait_ms, 0.99));
  auto stage = [](const char* name, const std::vector<double>& v) {
    std::printf("    %-31s median %6.2f ms, p99 %6.2f ms\n", name, percentile(v, 0.5),
                percentile(v, 0.99));
  };
  stage("wait for the tick", wait_ms);
  stage("capture", capture_ms);
  stage("conversion", convert_ms);
  stage("encode", encode_ms);
  stage("queue, send, network, receive", deliver_ms);
  stage("  of which waiting for room", queue_ms);
  std::printf("  video bytes            %.0f per second (%.2f Mbit/s)\n",
              static_cast<double>(bytes) / elapsed, static_cast<double>(bytes) * 8 / elapsed / 1e6);
  std::printf("  CPU per frame          host %.2f ms (capture and encode %.2f ms), controller %.2f ms\n",
              frames > 0 ? host_cpu / frames * 1000 : 0.0,
              frames > 0 ? pipeline_cpu / frames * 1000 : 0.0,
              frames > 0 ? ctl_cpu / frames * 1000 : 0.0);
  std::printf("  CPU per second         host %.1f ms, controller %.1f ms\n", host_cpu / elapsed * 1000,
              ctl_cpu / elapsed * 1000);
  std::printf("  machine load           %.2f (1-minute average over %u cores)\n", load_average(),
              std::thread::hardware_concurrency());
  std::printf("  peak memory (process)  %.1f MiB\n", peak_memory_mib());
  std::fflush(stdout);

  asio::co_spawn(ctl_io, started->session->close(), asio::use_future).get();
  host->reset();
  return 0;
}
