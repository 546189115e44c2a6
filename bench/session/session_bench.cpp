// One host streaming a 1920x1080 picture to one controller over loopback QUIC, in one process,
// for a fixed time. Prints frames per second received, the delay from capture to the controller
// holding the whole packet and where that time goes, bytes per second, CPU time per frame on each
// side and the process's peak memory.
//
// Usage: bench_session [seconds=10] [quality=0] [--desktop | --screen | --scenes [changes=60]]
//                      [--slices N]
//   (with --scenes the seconds are not used: bench_session 10 1 --scenes 60 runs the scenes at
//   quality 1)
//   --desktop   a desktop-like moving picture instead of the test pattern
//   --screen    the real screen (under xvfb-run: a still screen, which should cost nearly nothing)
//   --scenes    two scenes, one after the other: the screen changes colour, or shows a new page of
//               small text across the whole screen with a box of the new colour in the middle. The
//               controller decodes every packet. For each scene: how many of the isolated changes
//               (each after 200-300 ms of still screen) reached the controller's decoded picture,
//               their delay, the picture's quality once the screen has been still, the encode time
//               per picture, and the frames per second of changes every 10 ms. A change that never
//               arrives fails the run.
//   --slices N  slices (and encoder threads) per picture; default the pipeline's own choice, 1 is
//               the single-slice encoder
//
// For a CPU profile of the same run: perf record -g build/bench/session/bench_session 5
#include <algorithm>
#include <cctype>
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
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_stats.h"
#include "desktop_scene.h"
#include "scenes.h"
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

// The desktop-like picture as a screen: paced like the test pattern (unless the reader paces),
// its motion following the clock, its buffers reused.
class DesktopScreen final : public capture::Capturer {
 public:
  DesktopScreen(std::uint32_t w, std::uint32_t h, bool reader_paces)
      : scene_(w, h), w_(w), h_(h), reader_paces_(reader_paces) {}

  capture::CaptureResult<std::optional<capture::Frame>> next_frame(
      std::chrono::milliseconds timeout) override {
    if (last_ && !reader_paces_) {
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
  bool reader_paces_;
  Clock::time_point created_ = Clock::now();
  std::optional<Clock::time_point> last_;
  std::vector<std::uint8_t> spare_;
};

using Traces = std::map<std::uint64_t, session::pipeline::FrameTrace>;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The isolated and continuous changes of one scene; true when every isolated change arrived.
bool run_scene(bench::Scene scene, const char* name, int changes, bench::ScriptedScreen& screen,
               bench::Glass& glass, const std::function<Traces()>& traces_since_now) {
  using bench::kChangeColours;
  using bench::kColourCount;
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pause_ms(200, 300);
  auto pipeline_cpu = [] {
    double total = 0;
    for (const auto& [n, secs] : cpu_by_thread())
      if (n.rfind("tervalon-pipe", 0) == 0) total += secs;
    return total;
  };
  // Each scene starts from a screen of another colour than its first change.
  screen.show(bench::Scene::Flat, 0, 0x7a20b0);
  std::this_thread::sleep_for(500ms);
  traces_since_now();

  std::vector<double> delays, quality;
  int missed = 0;
  const double cpu0 = pipeline_cpu();
  for (int i = 0; i < changes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    // What the controller shows after the still moment is the screen as it is.
    if (i > 0) quality.push_back(glass.psnr_against(screen.current_i420()));
    const int colour = i % kColourCount;
    const auto t0 = screen.show(scene, static_cast<std::uint32_t>(i), kChangeColours[colour]);
    if (auto at = glass.wait_for(colour, t0, 5s)) {
      delays.push_back(ms_between(t0, *at));
    } else {
      ++missed;
    }
  }
  std::this_thread::sleep_for(300ms);
  quality.push_back(glass.psnr_against(screen.current_i420()));
  const double isolated_cpu = pipeline_cpu() - cpu0;
  const double isolated_load = load_average();
  const Traces isolated = traces_since_now();

  // Changes every 10 ms for five seconds: the capture takes what is there at each tick.
  struct Change {
    Clock::time_point at;
    int colour;
  };
  std::vector<Change> made;
  const std::size_t before = glass.shown().size();
  const double cpu1 = pipeline_cpu();
  const auto busy_start = Clock::now();
  for (int i = 0; Clock::now() - busy_start < 5s; ++i) {
    const int colour = i % kColourCount;
    made.push_back({screen.show(scene, static_cast<std::uint32_t>(changes + i), kChangeColours[colour]), colour});
    std::this_thread::sleep_for(10ms);
  }
  const auto busy_end = Clock::now();
  std::this_thread::sleep_for(500ms);
  const double busy_cpu = pipeline_cpu() - cpu1;
  const double busy_load = load_average();
  const Traces busy = traces_since_now();
  const auto shown = glass.shown();
  std::vector<double> busy_delays;
  int distinct = 0, last_colour = -1;
  for (std::size_t k = before; k < shown.size(); ++k) {
    const auto& s = shown[k];
    if (s.at < busy_start + 500ms || s.at > busy_end) continue;
    if (s.colour >= 0 && s.colour != last_colour) ++distinct;
    last_colour = s.colour;
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      if (it->at < s.at && it->colour == s.colour) {
        busy_delays.push_back(ms_between(it->at, s.at));
        break;
      }
  }
  const double busy_seconds = std::chrono::duration<double>(busy_end - busy_start).count() - 0.5;

  auto stages = [](const Traces& t, std::vector<double>& convert, std::vector<double>& encode,
                   std::size_t& bytes) {
    for (const auto& [stamp, f] : t) {
      convert.push_back(ms_between(f.arrived, f.converted));
      encode.push_back(ms_between(f.converted, f.encoded));
      bytes += f.bytes;
    }
  };
  std::vector<double> iso_convert, iso_encode, busy_convert, busy_encode;
  std::size_t iso_bytes = 0, busy_bytes = 0;
  stages(isolated, iso_convert, iso_encode, iso_bytes);
  stages(busy, busy_convert, busy_encode, busy_bytes);

  std::printf("  %s:\n", name);
  std::printf("    isolated changes     %zu of %d reached the controller: delay median %.1f ms, p99 %.1f ms; load %.1f\n",
              delays.size(), changes, percentile(delays, 0.5), percentile(delays, 0.99), isolated_load);
  std::printf("      picture after the still moment: luma PSNR min %.1f dB, median %.1f dB\n",
              quality.empty() ? 0.0 : *std::min_element(quality.begin(), quality.end()),
              percentile(quality, 0.5));
  std::printf("      %zu pictures sent (%.1f per change, %.0f kB each): encode median %.1f ms, p99 %.1f ms,\n"
              "      conversion median %.1f ms; capture and encode CPU %.1f ms per picture\n",
              isolated.size(), double(isolated.size()) / changes,
              isolated.empty() ? 0.0 : double(iso_bytes) / double(isolated.size()) / 1000.0,
              percentile(iso_encode, 0.5), percentile(iso_encode, 0.99), percentile(iso_convert, 0.5),
              isolated.empty() ? 0.0 : isolated_cpu / double(isolated.size()) * 1000.0);
  std::printf("    continuous changes   %.1f fps at the controller, delay median %.1f ms, p99 %.1f ms; load %.1f\n",
              distinct / busy_seconds, percentile(busy_delays, 0.5), percentile(busy_delays, 0.99), busy_load);
  std::printf("      %zu pictures sent (%.0f kB each): encode median %.1f ms, p99 %.1f ms, conversion median %.1f ms;\n"
              "      capture and encode CPU %.1f ms per picture\n",
              busy.size(), busy.empty() ? 0.0 : double(busy_bytes) / double(busy.size()) / 1000.0,
              percentile(busy_encode, 0.5), percentile(busy_encode, 0.99), percentile(busy_convert, 0.5),
              busy.empty() ? 0.0 : busy_cpu / double(busy.size()) * 1000.0);
  if (missed > 0) std::printf("    FAILED: %d isolated changes never reached the controller\n", missed);
  std::fflush(stdout);
  return missed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  std::uint32_t quality = 0;
  bool desktop = false;
  bool screen = false;
  int scenes = 0;  // isolated changes per scene; 0 when not running the scenes
  std::uint32_t slices = 0;
  for (int i = 1, positional = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--scenes") {
      scenes = 60;
      if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
        scenes = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--desktop") {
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
  // The scenes' screen at the preset's width, as a capture scales the screen to it.
  const std::uint32_t scene_w = std::min(kWidth, session::pipeline::preset(static_cast<std::int32_t>(quality)).max_width);
  const std::uint32_t scene_h = scene_w * kHeight / kWidth / 2 * 2;
  auto scripted = std::make_shared<bench::ScriptedScreen>(scene_w, scene_h, session::pipeline::kFrameInterval);
  if (scenes > 0) {
    o.pipeline_seams.open = [scripted](std::uint32_t, const capture::CaptureOptions& options)
        -> capture::CaptureResult<std::unique_ptr<capture::Capturer>> {
      scripted->set_reader_paces(options.reader_paces);
      // The session owns what it opens; the screen itself stays with the bench.
      struct Share final : capture::Capturer {
        std::shared_ptr<bench::ScriptedScreen> s;
        capture::CaptureResult<std::optional<capture::Frame>> next_frame(std::chrono::milliseconds t) override {
          return s->next_frame(t);
        }
        void recycle(capture::Frame f) override { s->recycle(std::move(f)); }
      };
      auto share = std::make_unique<Share>();
      share->s = scripted;
      return share;
    };
  } else if (desktop) {
    o.pipeline_seams.open = [](std::uint32_t, const capture::CaptureOptions& options)
        -> capture::CaptureResult<std::unique_ptr<capture::Capturer>> {
      return std::make_unique<DesktopScreen>(kWidth, kHeight, options.reader_paces);
    };
  } else if (!screen) {
    o.test_pattern = session::pipeline::TestPatternSize{kWidth, kHeight};
  }
  o.runtime = tervalon::Runtime{host_io.get_executor(), &blocking};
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
  options.runtime = tervalon::Runtime{ctl_io.get_executor(), &blocking};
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

  if (scenes > 0) {
    bench::Glass glass(scene_w, scene_h);
    std::atomic<bool> done{false};
    auto feed = [&]() -> Task<void> {
      while (!done.load()) {
        auto ev = co_await async::with_timeout(started->events.recv(), 100ms);
        if (!ev) continue;
        if (!*ev) co_return;
        if (auto* v = std::get_if<ctl::ControllerEvent::Video>(&(*ev)->value)) glass.arrived(std::move(v->packet));
      }
    };
    auto fed = asio::co_spawn(ctl_io, feed(), asio::use_future);
    auto traces_since_now = [&] {
      std::lock_guard lock(*trace_mu);
      Traces out;
      out.swap(*traces);
      return out;
    };
    std::printf("session over loopback: scenes at %ux%u, quality %u (%.1f Mbit/s), %s slice(s)\n",
                scene_w, scene_h, quality,
                session::pipeline::preset(static_cast<std::int32_t>(quality)).bitrate / 1e6,
                slices != 0 ? std::to_string(slices).c_str()
                            : std::to_string(session::pipeline::encoder_slices(scene_w, scene_h)).c_str());
    bool ok = run_scene(bench::Scene::Flat, "flat colour", scenes, *scripted, glass, traces_since_now);
    ok = run_scene(bench::Scene::Text, "page of small text", scenes, *scripted, glass, traces_since_now) && ok;
    if (glass.errors() > 0) {
      std::printf("  FAILED: %d packets did not decode\n", glass.errors());
      ok = false;
    }
    std::printf("  machine: %u cores, load %.2f (1-minute average)\n", std::thread::hardware_concurrency(),
                load_average());
    std::fflush(stdout);
    done = true;
    fed.get();
    asio::co_spawn(ctl_io, started->session->close(), asio::use_future).get();
    host->reset();
    return ok ? 0 : 1;
  }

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
