// Registers N simulated devices at a tervalon-server child process over loopback QUIC, then has
// each look up others, and prints registrations per second, lookups per second and the server's
// memory per registered device, once for each number of server event loops (--threads), the
// first (one loop) being the baseline of the others.
//
//   bench_server [--devices N] [--lookups K] [--threads T] [--server-threads LIST] [--no-relay]
//                [--program PATH] [--baseline PATH]
//
// --server-threads: comma-separated counts (default 1, 2, 4, ... up to the cores);
// --program runs another server binary or a wrapper script (a heap profiler, say) instead;
// --baseline first runs the same load against another server binary (with its own default
// threads), for figures from one run.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <mutex>
#include <optional>
#include <algorithm>
#include <thread>

#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include "server_process.h"
#include "tervalon/base/encoding.h"
#include "tervalon/base/log.h"
#include "tervalon/base/random.h"
#include "tervalon/protocol/rendezvous.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/pinned.h"
#include "tervalon/transport/quic.h"

namespace {

using namespace tervalon;
namespace rv = protocol::rendezvous;
namespace ip = asio::ip;
using udp = ip::udp;
using Clock = std::chrono::steady_clock;

std::size_t rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// CPU seconds the process has used (user and system), from /proc.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// This process's CPU seconds (the simulated devices), user and system.
double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The machine's load average over the last minute: the figures of a busy machine are lower.
double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

struct Device {
  std::string id;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  std::unique_ptr<transport::Connection> connection;
  transport::BiStream stream;
};

// One client thread: its own io_context and endpoint, driving a share of the devices.
struct Worker {
  asio::io_context io;
  std::optional<transport::Endpoint> endpoint;
  std::shared_ptr<const transport::ClientConfig> config;
  std::vector<Device> devices;
};

Task<bool> register_device(Worker& w, Device& d, udp::endpoint server) {
  auto c = co_await w.endpoint->connect(server, "tervalon-server", w.config);
  if (!c) co_return false;
  d.connection = std::move(*c);
  auto s = co_await d.connection->open_bi();
  if (!s) co_return false;
  d.stream = std::move(*s);
  rv::ClientMessage reg{rv::Register{d.id, rv::Bytes(d.pk.begin(), d.pk.end()), {}, "bench"}};
  if (!co_await transport::send_msg(*d.stream.send, reg)) co_return false;
  auto challenge = co_await transport::recv_msg<rv::ServerMessage>(*d.stream.recv);
  if (!challenge || !*challenge || !(*challenge)->payload) co_return false;
  auto* ch = std::get_if<rv::RegisterChallenge>(&*(*challenge)->payload);
  if (!ch) co_return false;
  rv::Bytes m = ch->nonce;
  m.insert(m.end(), d.id.begin(), d.id.end());
  rv::Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), d.sk.data());
  rv::ClientMessage proof{rv::RegisterProof{std::move(sig)}};
  if (!co_await transport::send_msg(*d.stream.send, proof)) co_return false;
  auto answer = co_await transport::recv_msg<rv::ServerMessage>(*d.stream.recv);
  co_return answer && *answer && (*answer)->payload &&
      std::holds_alternative<rv::Registered>(*(*answer)->payload);
}

// Sends `count` lookups and reads until all are answered (announcements to this device arrive on
// the same stream and are counted apart). Device i looks up the devices i + 1 + k * n / (count + 1)
// for k = 0 .. count - 1: every device is looked up `count` times in all, within the allowance of
// announcements each target takes, so the figure measures lookups rather than refusals.
struct LookupResult {
  int answered = 0;
  int failed = 0;
  std::vector<double> latencies_ms;
};
Task<LookupResult> lookups(Device& d, std::size_t index, const std::vector<std::string>& ids,
                           int count, std::atomic<long>& announcements) {
  LookupResult out;
  std::map<std::uint64_t, Clock::time_point> sent;
  std::size_t n = ids.size();
  for (int k = 0; k < count; ++k) {
    std::size_t target = (index + 1 + std::size_t(k) * (n / std::size_t(count + 1))) % n;
    rv::ClientMessage q{rv::ConnectRequest{std::uint64_t(k + 1), ids[target], {}}};
    sent[std::uint64_t(k + 1)] = Clock::now();
    if (!co_await transport::send_msg(*d.stream.send, q)) {
      out.failed = count;
      co_return out;
    }
  }
  while (out.answered + out.failed < count) {
    auto m = co_await transport::recv_msg<rv::ServerMessage>(*d.stream.recv);
    if (!m || !*m || !(*m)->payload) break;
    auto& p = *(*m)->payload;
    std::uint64_t request = 0;
    if (auto* peer = std::get_if<rv::PeerInfo>(&p)) {
      ++out.answered;
      request = peer->request_id;
    } else if (auto* error = std::get_if<rv::Error>(&p)) {
      ++out.failed;
      request = error->request_id;
    } else if (std::holds_alternative<rv::IncomingConnection>(p)) {
      ++announcements;
    }
    if (auto it = sent.find(request); it != sent.end()) {
      out.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    }
  }
  co_return out;
}

// Runs `make(device)` for every device of every worker, at most `window` at once per worker.
template <class F>
double run_all(std::vector<std::unique_ptr<Worker>>& workers, std::size_t window, F make) {
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& w : workers) {
    threads.emplace_back([&, wp = w.get()] {
      auto& worker = *wp;
      std::size_t next = 0;
      std::size_t running = window;
      auto runner = [&]() -> Task<void> {
        while (next < worker.devices.size()) {
          auto& d = worker.devices[next++];
          co_await make(worker, d);
        }
        // The endpoint keeps the loop busy for ever; the last runner ends this phase.
        if (--running == 0) worker.io.stop();
      };
      for (std::size_t i = 0; i < window; ++i) asio::co_spawn(worker.io, runner(), asio::detached);
      worker.io.restart();
      worker.io.run_for(std::chrono::seconds(600));
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
  std::size_t registered = 0;
  double registrations_per_second = 0;
  double cpu_ms_per_registration = 0;  // the server's CPU time, all its threads
  double client_cpu_ms_per_registration = 0;  // the simulated devices' side
  double load_before = 0;
  long answered = 0, refused = 0, announcements = 0;
  double lookups_per_second = 0;
  double lookup_p50_ms = 0, lookup_p99_ms = 0;
  double alone_p50_ms = 0, alone_max_ms = 0;
  std::size_t rss_start = 0, rss_registered = 0, rss_lookups = 0, rss_left = 0;
  double kib_per_device = 0;
};

// One run against one server program; nothing on failure to start.
std::optional<Figures> run(const std::string& program, std::size_t devices, int per_device,
                           std::size_t threads, bool relay, std::size_t server_threads) {
  auto state = std::filesystem::temp_directory_path() / ("tervalon-bench-" + std::to_string(random::u64()));
  // Every simulated device comes from 127.0.0.1: lift the per-address caps above the run's size.
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--state-dir", state.string(),
                                   "--max-connections-per-address", "1000000",
                                   "--new-ids-per-hour", "1000000",
                                   "--max-handshakes-per-address", "1000000"};
  if (!relay) args.push_back("--no-relay");
  if (server_threads > 0) {
    args.push_back("--threads");
    args.push_back(std::to_string(server_threads));
  }
  auto server = server::testing::ServerProcess::start(program, args);
  if (!server) {
    std::fprintf(stderr, "could not start %s: %s\n", program.c_str(), server.error().to_string().c_str());
    return std::nullopt;
  }
  Figures f;
  f.load_before = load_average();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.rss_start = rss_kib((*server)->pid());

  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::string> ids;
  for (std::size_t t = 0; t < threads; ++t) {
    auto w = std::make_unique<Worker>();
    udp::socket socket(w->io, udp::v4());
    socket.bind(udp::endpoint(ip::make_address("127.0.0.1"), 0));
    w->config = transport::pinned::pinned_client_config((*server)->key()).value();
    w->endpoint.emplace(transport::Endpoint::create(std::move(socket), nullptr, w->config).value());
    workers.push_back(std::move(w));
  }
  for (std::size_t i = 0; i < devices; ++i) {
    Device d;
    d.id = std::to_string(100000000 + i);
    crypto_sign_keypair(d.pk.data(), d.sk.data());
    ids.push_back(d.id);
    workers[i % threads]->devices.push_back(std::move(d));
  }

  std::atomic<std::size_t> registered = 0;
  auto udp_server = (*server)->address();
  double cpu_before = cpu_seconds((*server)->pid());
  double own_before = own_cpu_seconds();
  double reg_seconds = run_all(workers, 32, [&](Worker& w, Device& d) -> Task<void> {
    if (co_await register_device(w, d, udp_server)) ++registered;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  f.rss_registered = rss_kib((*server)->pid());
  f.registered = registered;
  f.cpu_ms_per_registration = registered ? (cpu_seconds((*server)->pid()) - cpu_before) * 1000 / registered : 0;
  f.client_cpu_ms_per_registration = registered ? (own_cpu_seconds() - own_before) * 1000 / registered : 0;
  f.registrations_per_second = registered / reg_seconds;
  f.kib_per_device = registered ? double(f.rss_registered - f.rss_start) / registered : 0.0;

  std::atomic<long> answered = 0, failed = 0, announcements = 0;
  std::mutex latency_mutex;
  std::vector<double> latencies;
  double lookup_seconds = run_all(workers, 64, [&](Worker&, Device& d) -> Task<void> {
    if (!d.connection) co_return;
    auto r = co_await lookups(d, std::stoul(d.id) - 100000000, ids, per_device, announcements);
    answered += r.answered;
    failed += r.failed;
    std::lock_guard lock(latency_mutex);
    latencies.insert(latencies.end(), r.latencies_ms.begin(), r.latencies_ms.end());
  });
  f.rss_lookups = rss_kib((*server)->pid());
  f.answered = answered;
  f.refused = failed;
  f.announcements = announcements;
  f.lookups_per_second = (answered + failed) / lookup_seconds;
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    f.lookup_p50_ms = latencies[latencies.size() / 2];
    f.lookup_p99_ms = latencies[latencies.size() * 99 / 100];
  }

  // Latency alone: one lookup at a time from 100 devices, nothing else going on.
  {
    auto& w = *workers[0];
    std::vector<double> alone;
    asio::co_spawn(w.io, [&]() -> Task<void> {
      for (std::size_t i = 0; i < std::min<std::size_t>(100, w.devices.size()); ++i) {
        auto& d = w.devices[i];
        if (!d.connection) continue;
        std::size_t index = std::stoul(d.id) - 100000000;
        rv::ClientMessage q{rv::ConnectRequest{1000, ids[(index + ids.size() / 2) % ids.size()], {}}};
        auto start = Clock::now();
        if (!co_await transport::send_msg(*d.stream.send, q)) continue;
        for (;;) {
          auto m = co_await transport::recv_msg<rv::ServerMessage>(*d.stream.recv);
          if (!m || !*m || !(*m)->payload) break;
          if (std::holds_alternative<rv::IncomingConnection>(*(*m)->payload)) continue;
          alone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          break;
        }
      }
      w.io.stop();
    }(), asio::detached);
    w.io.restart();
    w.io.run_for(std::chrono::seconds(60));
    std::sort(alone.begin(), alone.end());
    if (!alone.empty()) {
      f.alone_p50_ms = alone[alone.size() / 2];
      f.alone_max_ms = alone.back();
    }
  }

  for (auto& w : workers) {
    for (auto& d : w->devices) {
      d.stream = {};  // the streams hold their connection open
      d.connection.reset();
    }
  }
  // Let the closes reach the server and its connections end.
  for (auto& w : workers) {
    w->io.restart();
    w->io.run_for(std::chrono::milliseconds(500 / threads + 1));
  }
  // The server hands freed memory back every 5 s once many have left.
  std::this_thread::sleep_for(std::chrono::milliseconds(7000));
  f.rss_left = rss_kib((*server)->pid());
  for (auto& w : workers) w->endpoint->close();
  (*server)->stop();
  std::filesystem::remove_all(state);
  return f;
}

void print(const std::string& label, const Figures& f, std::size_t devices) {
  std::printf("%s (load average %.1f at its start):\n", label.c_str(), f.load_before);
  std::printf("  registrations: %zu of %zu, %.0f per second (QUIC+TLS handshake with Retry, "
              "Ed25519 proof, binding synced to disk); server CPU %.2f ms per registration, "
              "the devices' side %.2f ms\n",
              f.registered, devices, f.registrations_per_second, f.cpu_ms_per_registration,
              f.client_cpu_ms_per_registration);
  std::printf("  lookups: %ld answered, %ld refused, %.0f per second; answer after %.2f ms "
              "(median), %.2f ms (99th percentile), each device's lookups sent at once "
              "(%ld announcements read)\n",
              f.answered, f.refused, f.lookups_per_second, f.lookup_p50_ms, f.lookup_p99_ms,
              f.announcements);
  std::printf("  one lookup at a time with every device online: answer after %.2f ms (median), "
              "%.2f ms (slowest of 100)\n",
              f.alone_p50_ms, f.alone_max_ms);
  std::printf("  memory: %zu KiB at start, %zu KiB registered = %.1f KiB per device; %zu KiB after "
              "the lookups; %zu KiB once every device has left\n",
              f.rss_start, f.rss_registered, f.kib_per_device, f.rss_lookups, f.rss_left);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t devices = 2000;
  int per_device = 5;
  std::size_t threads = 4;
  bool relay = true;
  std::string program = TERVALON_SERVER_PROGRAM;
  std::string baseline;
  std::vector<std::size_t> server_threads;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&](auto& out) {
      if (i + 1 < argc) std::from_chars(argv[i + 1], argv[i + 1] + std::strlen(argv[i + 1]), out), ++i;
    };
    if (a == "--devices") number(devices);
    else if (a == "--lookups") number(per_device);
    else if (a == "--threads") number(threads);
    else if (a == "--no-relay") relay = false;
    else if (a == "--server-threads" && i + 1 < argc) {
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        auto comma = std::min(list.find(',', at), list.size());
        std::size_t n = 0;
        std::from_chars(list.data() + at, list.data() + comma, n);
        if (n > 0) server_threads.push_back(n);
        at = comma + 1;
      }
    }
    else if (a == "--program" && i + 1 < argc) program = argv[++i];
    else if (a == "--baseline" && i + 1 < argc) baseline = argv[++i];
    else {
      std::fprintf(stderr, "usage: bench_server [--devices N] [--lookups K] [--threads T] "
                           "[--server-threads LIST] [--no-relay] [--program PATH] [--baseline PATH]\n");
      return 2;
    }
  }
  if (per_device < 1 || devices < std::size_t(per_device) + 2) {
    std::fprintf(stderr, "bench_server: needs --lookups 1 or more and more devices than lookups\n");
    return 2;
  }
  ::setenv("TERVALON_LOG", "warn", 1);
  log::init();
  if (sodium_init() < 0) return 1;

  if (server_threads.empty()) {
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t n = 1; n < cores; n *= 2) server_threads.push_back(n);
    server_threads.push_back(cores);
  }

  std::printf("server bench: %zu devices, %d lookups each, %zu client threads, relay %s, %u cores\n",
              devices, per_device, threads, relay ? "on" : "off", std::thread::hardware_concurrency());
  std::optional<Figures> base;
  if (!baseline.empty()) {
    base = run(baseline, devices, per_device, threads, relay, 0);
    if (!base) return 1;
    print("baseline " + baseline, *base, devices);
  }
  std::vector<std::pair<std::size_t, Figures>> runs;
  for (auto n : server_threads) {
    auto f = run(program, devices, per_device, threads, relay, n);
    if (!f) return 1;
    print(fmt::format("{} --threads {}", program, n), *f, devices);
    runs.emplace_back(n, *f);
  }
  const Figures& one = runs.front().second;
  // The ceiling: registrations per second if each loop had a core of its own at the CPU cost
  // measured, with the devices' side elsewhere; on a shared machine the measured rate is lower.
  std::printf("\nthreads  registrations/s  x first  server CPU ms/reg  ceiling/s  devices' CPU ms/reg"
              "  KiB/device  lookup p50/p99 ms  alone p50/max ms  load\n");
  auto row = [&](const std::string& label, std::size_t loops, const Figures& f) {
    std::printf("%-7s  %15.0f  %7.2f  %17.2f  %9.0f  %19.2f  %10.1f  %8.2f/%-8.2f  %6.2f/%-9.2f  %4.1f\n",
                label.c_str(), f.registrations_per_second,
                f.registrations_per_second / one.registrations_per_second, f.cpu_ms_per_registration,
                double(loops) * 1000 / f.cpu_ms_per_registration, f.client_cpu_ms_per_registration,
                f.kib_per_device, f.lookup_p50_ms, f.lookup_p99_ms, f.alone_p50_ms, f.alone_max_ms,
                f.load_before);
  };
  if (base) row("base", 1, *base);
  for (auto& [n, f] : runs) row(std::to_string(n), n, f);
  bool all = base ? base->registered == devices : true;
  for (auto& [n, f] : runs) all = all && f.registered == devices;
  return all ? 0 : 1;
}
