// One host streaming the 1920x1080 test pattern to one controller over loopback QUIC, in one
// process, for a fixed time. Prints frames per second received, the delay from capture to the
// controller holding the whole packet, bytes per second, CPU seconds per frame on each side and
// the process's peak memory.
//
// Usage: bench_session [seconds=10] [quality=0]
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
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tervalon/base/thread.h"
#include "tervalon/session/controller.h"
#include "tervalon/session/host.h"
#include "tervalon/transport/node.h"

using namespace tervalon;
using namespace std::chrono_literals;
namespace ctl = session::controller;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::string_view kPassword = "bench234";

// CPU seconds of this process's threads, by thread name.
std::map<std::string, double> cpu_by_thread() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    std::getline(f, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // After the name: state is field 3, utime 14 and stime 15 (1-based over the whole line).
    if (fields.size() < 13) continue;
    out[name] += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  }
  ::closedir(d);
  return out;
}

double peak_memory_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Names every thread of a pool so its CPU time can be told apart.
void name_threads(asio::thread_pool& pool, int threads, const std::string& name) {
  std::barrier sync(threads + 1);
  for (int i = 0; i < threads; ++i)
    asio::post(pool, [&] {
      thread::set_name(name);
      sync.arrive_and_wait();
    });
  sync.arrive_and_wait();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::uint32_t quality = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 0;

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

  // The capture loop asks for the hidden-window generation right before it captures each
  // frame; the times of those calls are the capture times. The pipeline's packet timestamps
  // count from the thread's start, which is the first call give or take microseconds.
  auto capture_mu = std::make_shared<std::mutex>();
  auto capture_times = std::make_shared<std::vector<Clock::time_point>>();

  session::host::HostOptions o{*host_node};
  o.hello = session::hello("100200300", "bench-host", std::vector<std::uint8_t>(32, 1));
  o.passwords = [] { return transport::auth::HostPasswords{std::string(kPassword), {}, {}}; };
  o.on_event = [](session::host::HostEvent) {};
  o.test_pattern = session::pipeline::TestPatternSize{kWidth, kHeight};
  o.runtime = session::Runtime{host_io.get_executor(), &blocking};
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

  // Warm up one second (the first key frame and the encoder's start), then measure.
  auto consume = [&](Clock::time_point until, bool keep) -> Task<void> {
    for (;;) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) break;
      auto ev = co_await async::with_timeout(started->events.recv(), left);
      if (!ev) break;
      if (!*ev) co_return;
      if (auto* v = std::get_if<ctl::ControllerEvent::Video>(&(*ev)->value); v && keep)
        arrivals.push_back({Clock::now(), v->packet.timestamp_us,
                            v->packet.data.size() + transport::VideoPacket::kHeaderSize,
                            v->packet.keyframe});
    }
  };
  asio::co_spawn(ctl_io, consume(Clock::now() + 1s, false), asio::use_future).get();
  const auto cpu_before = cpu_by_thread();
  const auto begin = Clock::now();
  asio::co_spawn(ctl_io, consume(begin + std::chrono::seconds(seconds), true), asio::use_future).get();
  const auto end = Clock::now();
  const auto cpu_after = cpu_by_thread();

  // Capture delay: the last capture at or before the packet's encode-done time.
  std::vector<Clock::time_point> captures;
  {
    std::lock_guard lock(*capture_mu);
    captures = *capture_times;
  }
  std::vector<double> delays_ms;
  std::size_t bytes = 0, keyframes = 0;
  if (!captures.empty()) {
    const auto origin = captures.front();
    for (const auto& a : arrivals) {
      bytes += a.bytes;
      keyframes += a.keyframe ? 1 : 0;
      const auto encoded = origin + std::chrono::microseconds(a.timestamp_us);
      auto it = std::upper_bound(captures.begin(), captures.end(), encoded);
      if (it == captures.begin()) continue;
      const auto captured = *std::prev(it);
      delays_ms.push_back(std::chrono::duration<double, std::milli>(a.at - captured).count());
    }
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

  const double elapsed = std::chrono::duration<double>(end - begin).count();
  const double frames = static_cast<double>(arrivals.size());
  std::printf("session over loopback: %ux%u test pattern, quality %u, %.1f s measured\n", kWidth,
              kHeight, quality, elapsed);
  std::printf("  frames received        %zu (%.1f per second, %zu key frames)\n", arrivals.size(),
              frames / elapsed, keyframes);
  std::printf("  capture-to-received    median %.2f ms, p99 %.2f ms\n", percentile(delays_ms, 0.5),
              percentile(delays_ms, 0.99));
  std::printf("  video bytes            %.0f per second (%.2f Mbit/s)\n",
              static_cast<double>(bytes) / elapsed, static_cast<double>(bytes) * 8 / elapsed / 1e6);
  std::printf("  CPU per frame          host %.2f ms (capture, encode, send), controller %.2f ms\n",
              frames > 0 ? host_cpu / frames * 1000 : 0.0, frames > 0 ? ctl_cpu / frames * 1000 : 0.0);
  std::printf("  peak memory (process)  %.1f MiB\n", peak_memory_mib());
  std::fflush(stdout);

  asio::co_spawn(ctl_io, started->session->close(), asio::use_future).get();
  host->reset();
  return 0;
}
