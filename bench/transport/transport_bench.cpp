// Bulk transfer over QUIC (one file-priority stream) against plain TCP on loopback, in the same
// run, and QUIC handshakes per second.
//
//   transport_bench [--mib N] [--runs N] [--handshakes N] [--quic-only 1]
//
// --quic-only skips TCP and the handshakes, for profiling the QUIC path alone.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tervalon/transport/quic.h"

using namespace tervalon;
using namespace tervalon::transport;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// User plus system time of the whole process, so a difference of two readings covers the sending
// and the receiving side together, whichever thread did the work.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// CPU time of the calling thread alone. Two readings may be subtracted only when both were taken
// on the same thread; quic_run keeps to this because each of its io_contexts is run by a single
// thread.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A run that fails in quic_run returns this with all zeros.
struct Figures {
  double mb_per_s = 0;
  double cpu_per_gib = 0;
  double send_cpu_per_gib = 0;  // the sending thread alone (QUIC)
  double recv_cpu_per_gib = 0;  // the receiving thread alone (QUIC)
};

udp::socket loopback_socket(asio::io_context& io) {
  udp::socket s(io, udp::v4());
  // Port 0 lets the kernel pick a free port, so callers have to ask the endpoint for its address
  // before they can connect to it.
  s.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s;
}

// Sends `total` bytes over one stream and measures from the sender's side of the finished
// handshake to the moment the receiver reads the end of the stream. The receiving coroutine lives
// on rio and the sending one on sio. They share the local variables by reference, so both loops
// must have ended before this function returns.
Figures quic_run(std::uint64_t total) {
  // One context per side gives each its own thread, which is what makes the separate sender and
  // receiver CPU figures possible.
  asio::io_context rio, sio;
  auto t = transport_config();
  auto receiver = Endpoint::create(loopback_socket(rio), peer_server_config(t).value(),
                                   peer_client_config(t).value()).value();
  // The sender only connects and passes no server configuration.
  auto sender = Endpoint::create(loopback_socket(sio), nullptr, peer_client_config(t).value()).value();
  const auto target = receiver.local_endpoint();

  std::uint64_t received = 0;
  Clock::time_point start, end;
  double cpu_start = 0, cpu_end = 0;
  double send_cpu_start = 0, send_cpu_end = 0, recv_cpu_start = 0, recv_cpu_end = 0;
  std::string failure;
  auto give_up = [&](std::string why) {
    failure = std::move(why);
    receiver.close();
    sender.close();
  };

  asio::co_spawn(rio, [&]() -> Task<void> {
    auto conn = co_await receiver.accept();
    if (!conn) { give_up(conn.error().to_string()); co_return; }
    // Read after the connection is accepted, so CPU time spent before that is not charged to the
    // transfer.
    recv_cpu_start = thread_cpu_seconds();
    auto r = co_await (*conn)->accept_uni();
    if (!r) { give_up(r.error().to_string()); co_return; }
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
      auto n = co_await (*r)->read_some(buf);
      if (!n) { give_up(n.error().to_string()); co_return; }
      // A read of zero bytes is the end of the stream, which the sender brings about with
      // finish().
      if (*n == 0) break;
      received += *n;
    }
    // The readings come before the close, which keeps the teardown out of the figures.
    end = Clock::now();
    cpu_end = cpu_seconds();
    recv_cpu_end = thread_cpu_seconds();
    (*conn)->close(0, "done");
    receiver.close();
  }, asio::detached);

  asio::co_spawn(sio, [&]() -> Task<void> {
    auto conn = co_await sender.connect(target, "tervalon");
    if (!conn) { give_up(conn.error().to_string()); co_return; }
    start = Clock::now();
    cpu_start = cpu_seconds();
    send_cpu_start = thread_cpu_seconds();
    auto s = co_await (*conn)->open_uni();
    if (!s) { give_up(s.error().to_string()); co_return; }
    (*s)->set_priority(kPriorityFile);
    // The same 1 MiB block is sent again and again; being static, it is filled in the first run
    // only.
    static std::vector<std::uint8_t> block(1 << 20, 0x5a);
    for (std::uint64_t sent = 0; sent < total;) {
      // The last block is cut to what remains. Totals from main are whole MiB, so there each block
      // goes out in full.
      const auto n = std::min<std::uint64_t>(block.size(), total - sent);
      auto w = co_await (*s)->write_all(std::span(block).first(n));
      if (!w) { give_up(w.error().to_string()); co_return; }
      sent += n;
    }
    (void)(*s)->finish();
    // The receiver closes the connection once it has read everything. Closing the sender before
    // that could cut off data still in flight, and its CPU figure would miss the work done after
    // the last write_all returned.
    co_await (*conn)->closed();
    send_cpu_end = thread_cpu_seconds();
    sender.close();
  }, asio::detached);

  // The receiver runs on rt and the sender on this thread. The join makes the receiver's count and
  // readings visible here, so nothing below may move above it.
  std::thread rt([&] { rio.run(); });
  sio.run();
  rt.join();
  // A short count is a failure even when no call reported an error.
  if (!failure.empty() || received != total) {
    std::fprintf(stderr, "QUIC run failed: %s (%llu of %llu bytes)\n", failure.c_str(),
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(total));
    return {};
  }
  const double secs = std::chrono::duration<double>(end - start).count();
  // The rate uses decimal megabytes but the CPU cost uses binary GiB: 1024 MiB in 2 s is
  // 1073741824 / 1e6 / 2, about 537 MB/s, and its CPU seconds are divided by exactly 1.
  const double gib = static_cast<double>(total) / (1u << 30);
  return {static_cast<double>(total) / 1e6 / secs, (cpu_end - cpu_start) / gib,
          (send_cpu_end - send_cpu_start) / gib, (recv_cpu_end - recv_cpu_start) / gib};
}

// The counterpart of quic_run with blocking sockets: this thread writes and a second one reads.
// The clock again runs from the established connection to the end of the stream at the reader.
Figures tcp_run(std::uint64_t total) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // The address was bound with port 0; getsockname writes the chosen port back into addr, which
  // the connect below uses.
  socklen_t len = sizeof(addr);
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(ls, 1);
  std::uint64_t received = 0;
  Clock::time_point start, end;
  double cpu_start = 0, cpu_end = 0;
  std::thread reader([&] {
    int c = ::accept(ls, nullptr, nullptr);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = ::read(c, buf.data(), buf.size());
      // Zero means the writer has closed its socket, a negative value is an error; both end the
      // count.
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
    end = Clock::now();
    cpu_end = cpu_seconds();
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  start = Clock::now();
  cpu_start = cpu_seconds();
  std::vector<char> block(256 * 1024, 0x5a);
  for (std::uint64_t sent = 0; sent < total;) {
    const auto want = std::min<std::uint64_t>(block.size(), total - sent);
    auto n = ::write(s, block.data(), want);
    if (n <= 0) break;
    // write may take less than it was offered, so only the accepted bytes advance the position.
    sent += static_cast<std::uint64_t>(n);
  }
  ::close(s);
  // `end` and `cpu_end` are set by the reader after it has drained the connection, so they may be
  // read only after the join.
  reader.join();
  ::close(ls);
  const double secs = std::chrono::duration<double>(end - start).count();
  const double gib = static_cast<double>(total) / (1u << 30);
  // The per-thread figures stay 0 here.
  return {static_cast<double>(received) / 1e6 / secs, (cpu_end - cpu_start) / gib};
}

// Connects `count` times, one after the other, so the result is the inverse of the mean time per
// handshake and not a measure of parallel load.
double handshakes_per_second(int count) {
  asio::io_context rio, sio;
  auto t = transport_config();
  auto server = Endpoint::create(loopback_socket(rio), peer_server_config(t).value(),
                                 peer_client_config(t).value()).value();
  auto client = Endpoint::create(loopback_socket(sio), nullptr, peer_client_config(t).value()).value();
  const auto target = server.local_endpoint();
  // Keeps rio.run() from returning for lack of work before the client has finished.
  auto guard = asio::make_work_guard(rio);
  asio::co_spawn(rio, [&]() -> Task<void> {
    for (;;) {
      auto c = co_await server.accept();
      // A failed accept ends the loop; closing the server below is what normally causes it.
      if (!c) co_return;
    }
  }, asio::detached);
  std::thread rt([&] { rio.run(); });
  Clock::time_point start, end;
  int done = 0;
  asio::co_spawn(sio, [&]() -> Task<void> {
    start = Clock::now();
    for (int i = 0; i < count; ++i) {
      auto c = co_await client.connect(target, "tervalon");
      if (!c) {
        std::fprintf(stderr, "handshake failed: %s\n", c.error().to_string().c_str());
        break;
      }
      ++done;
    }
    end = Clock::now();
    client.close();
  }, asio::detached);
  sio.run();
  // Posted so that the server is closed on the thread that runs it. Without releasing the guard,
  // run() would not return and the join would hang.
  asio::post(rio, [&] { server.close(); guard.reset(); });
  rt.join();
  // After a failed handshake the rate still covers those that succeeded.
  return done / std::chrono::duration<double>(end - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. For an even count it gives the upper
// of the two middle values: 3 for 1, 2, 3, 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int runs = 1;
  int handshakes = 200;
  bool quic_only = false;
  // Options are read as name and value pairs, which is why --quic-only needs a value; a last name
  // without one is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoull(argv[i + 1]);
    else if (a == "--runs") runs = std::stoi(argv[i + 1]);
    else if (a == "--handshakes") handshakes = std::stoi(argv[i + 1]);
    else if (a == "--quic-only") quic_only = std::stoi(argv[i + 1]) != 0;
  }
  const std::uint64_t total = mib << 20;
  std::vector<double> q_rate, q_cpu, t_rate, t_cpu, ratio;
  for (int r = 0; r < runs; ++r) {
    auto q = quic_run(total);
    if (quic_only) {
      std::printf("run %d: QUIC %.0f MB/s, %.2f CPU s/GiB (sender %.2f, receiver %.2f)\n", r + 1,
                  q.mb_per_s, q.cpu_per_gib, q.send_cpu_per_gib, q.recv_cpu_per_gib);
      continue;
    }
    auto t = tcp_run(total);
    std::printf("run %d: QUIC %.0f MB/s, %.2f CPU s/GiB | TCP %.0f MB/s, %.2f CPU s/GiB | QUIC/TCP %.0f%%\n",
                r + 1, q.mb_per_s, q.cpu_per_gib, t.mb_per_s, t.cpu_per_gib,
                100.0 * q.mb_per_s / t.mb_per_s);
    std::fflush(stdout);
    q_rate.push_back(q.mb_per_s);
    q_cpu.push_back(q.cpu_per_gib);
    t_rate.push_back(t.mb_per_s);
    t_cpu.push_back(t.cpu_per_gib);
    // The ratio is kept per run, since the two transfers of a run follow each other closely and
    // share the machine's load. The summary prints the median of these, which can differ from the
    // ratio of the two medians.
    ratio.push_back(q.mb_per_s / t.mb_per_s);
  }
  if (quic_only) return 0;
  std::printf("median of %d (%llu MiB): QUIC %.0f MB/s, %.2f CPU s/GiB | TCP %.0f MB/s, %.2f CPU s/GiB | QUIC/TCP %.0f%%\n",
              runs, static_cast<unsigned long long>(mib), median(q_rate), median(q_cpu),
              median(t_rate), median(t_cpu), 100.0 * median(ratio));
  std::printf("handshakes: %.0f per second (%d sequential)\n", handshakes_per_second(handshakes), handshakes);
  return 0;
}
