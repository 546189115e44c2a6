// The UDP relay with real sockets: datagrams cross it both ways with the path's delay, loss and
// rate, and answers find the sender.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "tervalon/transport/testing/impairment.h"

namespace tervalon::transport::testing {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

int udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// Echoes every datagram back to its sender until closed.
struct Echo {
  int fd = udp_socket();
  std::atomic<int> seen{0};
  std::thread t{[this] {
    std::uint8_t buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t l = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n <= 0) return;
      if (n == 4 && std::memcmp(buf, "stop", 4) == 0) return;
      ++seen;
      ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), l);
    }
  }};
  ~Echo() {
    const int s = udp_socket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_of(fd));
    ::sendto(s, "stop", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    t.join();
    ::close(s);
    ::close(fd);
  }
};

struct Client {
  int fd = udp_socket();
  sockaddr_in relay{};
  explicit Client(std::uint16_t port) {
    relay.sin_family = AF_INET;
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    relay.sin_port = htons(port);
  }
  ~Client() { ::close(fd); }
  void send(std::size_t size) {
    std::vector<std::uint8_t> d(size, 0x42);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  }
  // Waits up to `limit` for one datagram; its size, or 0.
  std::size_t recv(milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return 0;
    std::uint8_t buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
};

TEST(UdpImpairmentRelay, RoundTripTakesThePathsDelayBothWays) {
  Echo echo;
  UdpImpairmentRelay relay(port_of(echo.fd), PathConfig::symmetric(60ms));
  Client c(relay.port());
  auto fastest = steady_clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto start = steady_clock::now();
    c.send(100);
    ASSERT_EQ(c.recv(60s), 100u) << i;
    const auto rtt = steady_clock::now() - start;
    EXPECT_GE(rtt, 60ms);
    fastest = std::min(fastest, rtt);
  }
  // Only a sanity bound, on the fastest: the machine is shared.
  EXPECT_LT(fastest, 60ms + 500ms);
  EXPECT_EQ(relay.up_stats().delivered, 5u);
  EXPECT_EQ(relay.down_stats().delivered, 5u);
}

TEST(UdpImpairmentRelay, LossAndReconfiguration) {
  Echo echo;
  PathConfig all_lost;
  all_lost.up.loss = 1;
  UdpImpairmentRelay relay(port_of(echo.fd), all_lost);
  Client c(relay.port());
  for (int i = 0; i < 20; ++i) c.send(100);
  EXPECT_EQ(c.recv(200ms), 0u);
  EXPECT_EQ(echo.seen, 0);
  EXPECT_EQ(relay.up_stats().lost, 20u);

  relay.configure(PathConfig{});
  c.send(100);
  EXPECT_EQ(c.recv(60s), 100u);
  EXPECT_EQ(echo.seen, 1);
}

TEST(UdpImpairmentRelay, NarrowLinkQueuesThenDrops) {
  Echo echo;
  // 1 Mbit/s with 20 ms of queue: 2,500 bytes, two datagrams of 1,000 (+28) bytes waiting plus
  // the one on the wire.
  UdpImpairmentRelay relay(port_of(echo.fd), PathConfig::symmetric(0ms, 0, 1, 1'000'000, 20ms));
  Client c(relay.port());
  const auto start = steady_clock::now();
  for (int i = 0; i < 50; ++i) c.send(1000);
  int back = 0;
  // Until every datagram has been decided both ways and every delivered echo is in: a busy
  // machine may hold the relay up for longer than any pause between echoes.
  const auto settled = [&] {
    const auto up = relay.up_stats();
    const auto down = relay.down_stats();
    return up.packets == 50u && up.delivered + up.queue_drops + up.lost == up.packets &&
           down.packets == up.delivered &&
           down.delivered + down.queue_drops + down.lost == down.packets &&
           static_cast<std::uint64_t>(back) == down.delivered;
  };
  for (const auto end = steady_clock::now() + 60s; !settled() && steady_clock::now() < end;) {
    if (c.recv(100ms) == 1000u) ++back;
  }
  // Nothing more comes back after that.
  while (c.recv(100ms) == 1000u) ++back;
  const auto up = relay.up_stats();
  EXPECT_EQ(up.packets, 50u);
  EXPECT_GT(up.queue_drops, 40u);
  // Every delivered datagram was echoed; the way back has the same narrow link.
  EXPECT_EQ(relay.down_stats().packets, up.delivered);
  EXPECT_EQ(static_cast<std::uint64_t>(back), relay.down_stats().delivered);
  EXPECT_LE(up.max_queue_bytes, 2500u + 1028u);
  // Each datagram takes about 8 ms on the wire each way.
  EXPECT_GE(steady_clock::now() - start, back * 8ms);
}

// TCP between two namespaces through the same model: the handshake pays the round trip and the
// bytes arrive whole although the path loses packets.
TEST(TunPath, TcpCrossesTheImpairment) {
  std::string why;
  auto path = TunPath::create(PathConfig::symmetric(40ms, 0.02), &why);
  if (!path) GTEST_SKIP() << why;
  int listener = -1, client = -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5301);
  ::inet_pton(AF_INET, TunPath::kAddressB, &addr.sin_addr);
  path->run_in(false, [&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
  });
  path->run_in(true, [&] { client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(listener, 0);
  ASSERT_GE(client, 0);
  constexpr std::size_t kBytes = 256 * 1024;
  std::size_t got = 0;
  std::thread receiver([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    char buf[16384];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
    ::close(c);
  });
  const auto start = steady_clock::now();
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_GE(steady_clock::now() - start, 40ms);
  std::vector<char> data(kBytes, 'q');
  for (std::size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(client, data.data() + off, data.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(client, SHUT_WR);
  receiver.join();
  EXPECT_EQ(got, kBytes);
  EXPECT_GT(path->up_stats().delivered, kBytes / 1500);
  EXPECT_GT(path->up_stats().lost + path->down_stats().lost, 0u);
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace tervalon::transport::testing
