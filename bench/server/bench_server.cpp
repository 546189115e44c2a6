// Registers N simulated devices at a tervalon-server child process over loopback QUIC, then has
// each look up others, and prints registrations per second, lookups per second and the server's
// memory per registered device.
//
//   bench_server [--devices N] [--lookups K] [--threads T] [--no-relay] [--program PATH]
//
// --program runs another server binary or a wrapper script (a heap profiler, say) instead.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <sodium.h>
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

// Sends `count` lookups of other devices and reads until all are answered (announcements to
// this device arrive on the same stream and are counted apart).
Task<std::pair<int, int>> lookups(Device& d, const std::vector<std::string>& ids, int count,
                                  std::atomic<long>& announcements) {
  int answered = 0, failed = 0;
  for (int i = 0; i < count; ++i) {
    rv::ClientMessage q{rv::ConnectRequest{std::uint64_t(i + 1), ids[random::uniform(ids.size())], {}}};
    if (!co_await transport::send_msg(*d.stream.send, q)) co_return std::pair(answered, count - answered);
  }
  while (answered + failed < count) {
    auto m = co_await transport::recv_msg<rv::ServerMessage>(*d.stream.recv);
    if (!m || !*m || !(*m)->payload) break;
    auto& p = *(*m)->payload;
    if (std::holds_alternative<rv::PeerInfo>(p)) ++answered;
    else if (std::holds_alternative<rv::Error>(p)) ++failed;
    else if (std::holds_alternative<rv::IncomingConnection>(p)) ++announcements;
  }
  co_return std::pair(answered, failed);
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

}  // namespace

int main(int argc, char** argv) {
  std::size_t devices = 2000;
  int per_device = 5;
  std::size_t threads = 4;
  bool relay = true;
  std::string program = TERVALON_SERVER_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&](auto& out) {
      if (i + 1 < argc) std::from_chars(argv[i + 1], argv[i + 1] + std::strlen(argv[i + 1]), out), ++i;
    };
    if (a == "--devices") number(devices);
    else if (a == "--lookups") number(per_device);
    else if (a == "--threads") number(threads);
    else if (a == "--no-relay") relay = false;
    else if (a == "--program" && i + 1 < argc) program = argv[++i];
    else {
      std::fprintf(stderr, "usage: bench_server [--devices N] [--lookups K] [--threads T] [--no-relay] "
                           "[--program PATH]\n");
      return 2;
    }
  }
  ::setenv("TERVALON_LOG", "warn", 1);
  log::init();
  if (sodium_init() < 0) return 1;

  auto state = std::filesystem::temp_directory_path() / ("tervalon-bench-" + std::to_string(random::u64()));
  // Every simulated device comes from 127.0.0.1: lift the per-address caps above the run's size.
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--state-dir", state.string(),
                                   "--max-connections-per-address", "1000000",
                                   "--new-ids-per-hour", "1000000",
                                   "--max-handshakes-per-address", "1000000"};
  if (!relay) args.push_back("--no-relay");
  auto server = server::testing::ServerProcess::start(program, args);
  if (!server) {
    std::fprintf(stderr, "could not start the server: %s\n", server.error().to_string().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::size_t rss_before = rss_kib((*server)->pid());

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
  double reg_seconds = run_all(workers, 32, [&](Worker& w, Device& d) -> Task<void> {
    if (co_await register_device(w, d, udp_server)) ++registered;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::size_t rss_after = rss_kib((*server)->pid());

  std::atomic<long> answered = 0, failed = 0, announcements = 0;
  double lookup_seconds = run_all(workers, 64, [&](Worker&, Device& d) -> Task<void> {
    if (!d.connection) co_return;
    auto [ok, bad] = co_await lookups(d, ids, per_device, announcements);
    answered += ok;
    failed += bad;
  });
  std::size_t rss_lookups = rss_kib((*server)->pid());

  std::printf("server bench: %zu devices, %zu client threads, relay %s\n", devices, threads,
              relay ? "on" : "off");
  std::printf("registrations: %zu of %zu in %.2f s = %.0f per second (QUIC+TLS handshake, "
              "Ed25519 proof, binding synced to disk)\n",
              registered.load(), devices, reg_seconds, registered / reg_seconds);
  std::printf("lookups: %ld answered, %ld refused in %.2f s = %.0f per second "
              "(%ld announcements seen by the clients that read them in time)\n",
              answered.load(), failed.load(), lookup_seconds, (answered + failed) / lookup_seconds,
              announcements.load());
  std::printf("server memory: %zu KiB at start, %zu KiB with %zu registered = %.1f KiB per "
              "device; %zu KiB after the lookups\n",
              rss_before, rss_after, registered.load(),
              registered ? double(rss_after - rss_before) / registered : 0.0, rss_lookups);
  for (auto& w : workers) {
    for (auto& d : w->devices) d.connection.reset();
    w->endpoint->close();
  }
  (*server)->stop();
  std::filesystem::remove_all(state);
  return registered == devices ? 0 : 1;
}
