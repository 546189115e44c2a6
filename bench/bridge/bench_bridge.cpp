// One controller tab through the program's bridge: a host in this process streams the 1920x1080
// test pattern, the program's "connect" command (called over the page socket of the UI server, as
// the page calls it) opens the tab, and a native WebSocket client reads the tab's video channel.
// Prints frames per second that reach the page socket, the delay from the host's capture to the
// channel message, and the CPU per frame of the program's side, after the engine-only figures of
// bench_session run just before with the same length.
//
// Usage: bench_bridge [seconds=5] [--no-baseline]
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "application/dispatcher.h"
#include "application/setup.h"
#include "bench_stats.h"
#include "tervalon/base/thread.h"
#include "tervalon/session/controller.h"
#include "tervalon/session/host.h"
#include "tervalon/transport/node.h"
#include "ui_host/server.h"

using namespace tervalon;
using namespace tervalon::desktop;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::name_threads;
using bench::percentile;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::string_view kPassword = "bench234";

// CPU seconds of this process's threads, by thread name (the scheduler's nanosecond count, as
// the tick-based figures are too coarse for a fraction of a millisecond per frame).
std::map<std::string, double> cpu_by_thread() {
  // Threads with the same name are added together, so a pool whose threads share one name shows up
  // as a single total.
  std::map<std::string, double> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream sched(task + "/schedstat");
    double ns = 0;
    // The first number of schedstat is the time spent on the CPU in nanoseconds. A thread that
    // ended after it was listed gives no number and is skipped.
    if (!(sched >> ns)) continue;
    out[name] += ns / 1e9;
  }
  ::closedir(d);
  return out;
}

// The first figure of /proc/loadavg is the 1-minute average; it stays 0 if the file cannot be
// read.
double load_average() {
  std::ifstream f("/proc/loadavg");
  double v = 0;
  f >> v;
  return v;
}

// The program's application handle without windows: work runs on the bench's pools.
class BenchApp final : public AppHandle {
 public:
  // The pool is held by reference and must outlive this object. Work meant for the main thread
  // runs at once on the calling thread, which is why on_main_thread answers true everywhere.
  BenchApp(asio::any_io_executor ex, asio::thread_pool& pool) : ex_(std::move(ex)), pool_(pool) {}
  void emit(std::string_view, const Json&) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  Status run_on_main_blocking(std::function<void()> fn) override {
    fn();
    return {};
  }
  bool on_main_thread() const override { return true; }
  bool has_window(std::string_view) override { return false; }
  void minimize(std::string_view) override {}
  void unminimize_and_focus(std::string_view) override {}
  std::vector<Monitor> monitors() override { return {}; }
  Status create_window(const WindowSpec&) override { return {}; }
  void destroy_window(std::string_view) override {}
  asio::any_io_executor executor() override { return ex_; }
  asio::thread_pool& blocking() override { return pool_; }

 private:
  asio::any_io_executor ex_;
  asio::thread_pool& pool_;
};

// Collects standard output until the command closes it, so the call blocks for the command's whole
// run. The exit status is not looked at, and a failed start gives an empty string.
std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Reads eight bytes, most significant first; the caller must have checked that they are there.
std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument reads as 0 through atoi and is raised to 1, so the measured time is at
  // least a second.
  int seconds = 5;
  bool baseline = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--no-baseline") baseline = false;
    else seconds = std::max(1, std::atoi(argv[i]));
  }

  // Runs to its end before any pool or host exists here, so the two measurements do not compete
  // for the CPU. The flush puts the heading out before the long wait.
  if (baseline) {
    std::printf("baseline, the engine alone (bench_session %d):\n", seconds);
    std::fflush(stdout);
    std::printf("%s\n", run_command(fmt::format("'{}' {} 2>&1", TERVALON_BENCH_SESSION, seconds)).c_str());
  }

  constexpr int kIoThreads = 2;
  // Host and program get separate I/O pools so their CPU time can be split by thread name. The
  // blocking pool serves both, so its time goes into neither printed figure.
  asio::thread_pool host_io(kIoThreads), app_io(kIoThreads), blocking(2);
  // Returns only once the pool's threads carry their names. Linux keeps at most 15 characters of a
  // thread name, and the lookups further down compare whole names, so a longer one would not be
  // found.
  name_threads(host_io, kIoThreads, "bench-host-io");
  name_threads(app_io, kIoThreads, "bench-app-io");
  name_threads(blocking, 2, "bench-blocking");

  // The host, as bench_session has it, with the trace of each frame's capture.
  const asio::ip::udp::endpoint loopback{asio::ip::make_address("127.0.0.1"), 0};
  // Port 0 lets the system choose a free port; the connect call later asks the host for the one it
  // got.
  auto host_node = transport::Node::bind(host_io.get_executor(), loopback);
  if (!host_node) {
    std::fprintf(stderr, "cannot bind: %s\n", host_node.error().to_string().c_str());
    return 1;
  }
  // Capture times by frame timestamp, written by the host's trace callback while this thread reads
  // the socket, hence the lock. The callback holds its own shared references to both.
  auto trace_mu = std::make_shared<std::mutex>();
  auto traces = std::make_shared<std::map<std::uint64_t, Clock::time_point>>();
  session::host::HostOptions o{*host_node};
  o.hello = session::hello("100200300", "bench-host", std::vector<std::uint8_t>(32, 1));
  // The same password goes into the connect call below, so the two must stay equal.
  o.passwords = [] { return transport::auth::HostPasswords{std::string(kPassword), {}, {}}; };
  o.on_event = [](session::host::HostEvent) {};
  o.test_pattern = session::pipeline::TestPatternSize{kWidth, kHeight};
  o.runtime = tervalon::Runtime{host_io.get_executor(), &blocking};
  o.pipeline_seams.hidden_generation = [] { return std::uint64_t{0}; };
  o.pipeline_seams.trace = [trace_mu, traces](const session::pipeline::FrameTrace& t) {
    std::lock_guard lock(*trace_mu);
    (*traces)[t.timestamp_us] = t.captured;
  };
  auto host = session::host::start_host(std::move(o));
  if (!host) {
    std::fprintf(stderr, "host failed to start: %s\n", host.error().to_string().c_str());
    return 1;
  }

  // The program's side: its state and commands behind the page socket.
  char dir_template[] = "/tmp/tervalon-bench-bridge-XXXXXX";
  // mkdtemp writes the final name into the array it is given, so the template cannot be a string
  // literal.
  if (!::mkdtemp(dir_template)) return 1;
  const fs::path dir = dir_template;
  BenchApp app(app_io.get_executor(), blocking);
  shell::SetupHooks hooks;
  // This side only connects out; hosting stays off.
  hooks.start_hosting = [](AppHandle&, std::shared_ptr<shell::AppState>) -> Task<void> { co_return; };
  // Only the configuration directory is answered, and it points into the temporary directory, so
  // the bench does not pick up the user's own settings through this hook.
  hooks.env = [dir](std::string_view name) -> std::optional<std::string> {
    if (name == "TERVALON_CONFIG_DIR") return (dir / "cfg").string();
    return std::nullopt;
  };
  hooks.bridge.computer_name = [] { return std::string("bench-viewer"); };
  hooks.bridge.lan_addrs = [](std::uint16_t) { return std::vector<asio::ip::udp::endpoint>{}; };
  hooks.bridge.restart_rendezvous = [] {};
  // No password is ever found and none is kept, so the one in the connect call is what counts, and
  // the run leaves no partner record.
  hooks.bridge.saved_password = [](const std::string&) { return std::optional<std::string>(); };
  hooks.bridge.set_password = [](const std::string&, std::optional<std::string>) {};
  hooks.bridge.record_partner = [](const std::string&, const std::string&, const std::string&,
                                   const std::vector<std::string>&) {};
  auto state = shell::setup(app, std::vector<std::string>{}, hooks);
  if (!state) {
    std::fprintf(stderr, "set-up failed: %s\n", state.error().to_string().c_str());
    return 1;
  }
  // Bound on the program's own pool so that its network work counts as bench-app-io. It is put
  // into the state before the dispatcher can receive a connect command.
  auto node = transport::Node::bind(app_io.get_executor(), loopback);
  if (!node) return 1;
  *(*state)->node.lock() = *node;
  shell::Dispatcher dispatcher(app, *state);
  UiServer server(UiServerOptions{});
  // Set before the server starts, so a call cannot arrive without a handler.
  server.set_command_handler(&dispatcher);
  if (auto s = server.start(); !s) {
    std::fprintf(stderr, "UI server: %s\n", s.error().to_string().c_str());
    return 1;
  }
  // The token names this window to the server and goes into the handshake address below.
  const std::string token = server.add_window("main");

  // The page's end: one socket, the connect call, then the tab's video channel.
  asio::io_context ioc;
  // Every call on this socket is synchronous, so the io_context is never run and reading stays on
  // the main thread.
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
  const std::string origin = server.origin();
  // A browser would send the Origin header by itself; a native client has to add it, here with the
  // server's own origin.
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  ws.handshake("127.0.0.1:" + std::to_string(server.port()), "/bridge?t=" + token);
  // The id comes back in the reply. The channel numbers are chosen on this side: video messages
  // arrive marked 1 and events marked 2, and the reader keeps only channel 1.
  const Json call = {{"t", "call"},
                     {"id", 1},
                     {"cmd", "connect"},
                     {"args",
                      {{"target", fmt::format("127.0.0.1:{}", (*host)->local_addr().port())},
                       {"password", kPassword},
                       {"code", nullptr},
                       {"remember", false},
                       {"video", {{"__channel", 1}}},
                       {"events", {{"__channel", 2}}}}}};
  ws.write(asio::buffer(call.dump()));

  // `timestamp_us` is the key that joins an arrival to the host's capture time.
  struct Arrival {
    Clock::time_point at;
    std::uint64_t timestamp_us;
    std::size_t bytes;
  };
  std::vector<Arrival> arrivals;
  // Room for 64 frames a second, 320 for the default 5 s, so the list need not grow while timing.
  arrivals.reserve(static_cast<std::size_t>(seconds) * 64);
  std::optional<std::uint64_t> tab;
  beast::flat_buffer b;
  // Reads frames until `until`; keeps the video messages when `keep`.
  auto read_until = [&](Clock::time_point until, bool keep) -> bool {
    // Goes on past `until` while the tab is unknown, so a true result means that `tab` is set. The
    // clock is checked only between messages, and a read blocks until one comes.
    while (Clock::now() < until || !tab) {
      b.clear();
      ws.read(b);
      if (ws.got_text()) {
        auto j = Json::parse(beast::buffers_to_string(b.data()));
        // Other text messages are passed over; only the reply to call 1 tells whether the tab
        // opened.
        if (j["t"] == "reply" && j["id"] == 1) {
          if (!j["ok"].get<bool>()) {
            std::fprintf(stderr, "connect failed: %s\n", j["error"].dump().c_str());
            return false;
          }
          tab = j["value"]["tab"].get<std::uint64_t>();
        }
        continue;
      }
      const auto* p = static_cast<const std::uint8_t*>(b.data().data());
      // Bytes 0 to 3 hold the channel number, which is the upper half of the first big-endian 64
      // bits. The timestamp fills bytes 5 to 12. The size test must come first, as it keeps both
      // reads inside the message.
      if (b.size() < 4 + 13 || be64(p) >> 32 != 1) continue;
      // The arrival time is taken before any further work on the frame, and the four channel bytes
      // are left out of the size.
      if (keep) arrivals.push_back({Clock::now(), be64(p + 5), b.size() - 4});
    }
    return true;
  };
  // One second of warm-up: it waits for the connect reply and drops the first frames, so start-up
  // cost stays out of the figures.
  if (!read_until(Clock::now() + 1s, false)) return 1;
  // Thread CPU counts only ever grow, so a reading on either side of the measured span gives its
  // cost by subtraction.
  const auto cpu_before = cpu_by_thread();
  const auto begin = Clock::now();
  if (!read_until(begin + std::chrono::seconds(seconds), true)) return 1;
  const auto end = Clock::now();
  const auto cpu_after = cpu_by_thread();

  std::map<std::uint64_t, Clock::time_point> captured;
  {
    // Copied under the lock because the host is still streaming and adding entries; the matching
    // then works on the copy.
    std::lock_guard lock(*trace_mu);
    captured = *traces;
  }
  std::vector<double> delays_ms;
  std::size_t bytes = 0;
  for (const auto& a : arrivals) {
    bytes += a.bytes;
    // A frame without a recorded capture still counts for rate and bytes but adds no delay, so the
    // matched count printed later can be lower than the frame count. Both times come from the same
    // steady clock in one process, so they can be subtracted.
    auto it = captured.find(a.timestamp_us);
    if (it != captured.end())
      delays_ms.push_back(std::chrono::duration<double, std::milli>(a.at - it->second).count());
  }
  // A thread name that was absent from the first reading counts from zero.
  auto cpu_of = [&](auto pred) {
    double total = 0;
    for (const auto& [name, secs] : cpu_after)
      if (pred(name)) total += secs - (cpu_before.count(name) ? cpu_before.at(name) : 0.0);
    return total;
  };
  const double app_cpu = cpu_of([](const std::string& n) { return n == "bench-app-io"; });
  // Names are compared exactly, so a renamed thread would show as 0 ms and not as an error.
  const double net_cpu = cpu_of([](const std::string& n) { return n == "tervalon-ui-net"; });
  const double elapsed = std::chrono::duration<double>(end - begin).count();
  const double frames = static_cast<double>(arrivals.size());
  // Seconds to milliseconds per frame: 0.15 s over 300 frames is 0.5 ms. With no frames it gives 0
  // and avoids the division.
  auto per_frame = [&](double cpu) { return frames > 0 ? cpu / frames * 1000 : 0.0; };
  std::printf("one tab through the bridge: 1920x1080 test pattern, %.1f s measured\n", elapsed);
  std::printf("  frames on the video channel  %zu (%.1f per second)\n", arrivals.size(),
              frames / elapsed);
  std::printf("  capture-to-channel message   median %.2f ms, p99 %.2f ms (%zu matched)\n",
              percentile(delays_ms, 0.5), percentile(delays_ms, 0.99), delays_ms.size());
  std::printf("  video bytes                  %.2f Mbit/s\n", static_cast<double>(bytes) * 8 / elapsed / 1e6);
  std::printf("  CPU per frame                controller session and tab pump %.2f ms, page "
              "socket %.2f ms\n",
              per_frame(app_cpu), per_frame(net_cpu));
  std::printf("  machine load                 %.2f (1-minute average over %u cores)\n",
              load_average(), std::thread::hardware_concurrency());
  std::fflush(stdout);

  // Ends the tab through its command, then everything else.
  const Json bye = {{"t", "call"}, {"id", 2}, {"cmd", "disconnect"}, {"args", {{"tab", *tab}}}};
  ws.write(asio::buffer(bye.dump()));
  // Video may still be arriving ahead of the reply, so messages are read and dropped until it
  // comes.
  for (bool done = false; !done;) {
    b.clear();
    ws.read(b);
    if (ws.got_text()) {
      auto j = Json::parse(beast::buffers_to_string(b.data()));
      done = j["t"] == "reply" && j["id"] == 2;
    }
  }
  // This overload reports a failed close in `ignored` where the other would throw and skip the
  // clean-up below.
  beast::error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
  // The page socket stops first, then the host, then the program's node is dropped from the state,
  // and only after that are the files removed.
  server.stop();
  host->reset();
  *(*state)->node.lock() = std::nullopt;
  // With an error code the removal does not throw, so leftover files cannot turn a finished run
  // into a failure.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
