#include "relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace tervalon::server {
namespace {

namespace ip = asio::ip;
using Bytes = std::vector<std::uint8_t>;

// The relay runs on the test's own io_context; the ends are plain blocking sockets that the test
// drives, with io.poll() letting the relay catch up in between.
class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    RelayOptions options;
    options.bind_address = ip::address_v4::loopback();
    relay_ = std::make_unique<Relay>(io_.get_executor(), options, clock_);
  }

  struct End {
    explicit End(asio::io_context& io) : socket(io, ip::udp::endpoint(ip::address_v4::loopback(), 0)) {
      socket.non_blocking(true);
    }
    ip::udp::socket socket;
  };

  void send(End& end, const RelayTicket& ticket, const Bytes& data) {
    end.socket.send_to(asio::buffer(data), ip::udp::endpoint(ip::address_v4::loopback(), ticket.port));
  }
  void bind(End& end, const RelayTicket& ticket) { send(end, ticket, bind_datagram(ticket.token)); }
  static Bytes bind_datagram(const Bytes& token) {
    Bytes d(kRelayBindPrefix.begin(), kRelayBindPrefix.end());
    d.insert(d.end(), token.begin(), token.end());
    return d;
  }
  // Lets the relay handle what was sent, then collects what reached `end`.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io_.poll();
      io_.restart();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::vector<std::pair<Bytes, std::uint16_t>> received(End& end) {
    settle();
    std::vector<std::pair<Bytes, std::uint16_t>> out;
    for (;;) {
      Bytes buffer(2048);
      ip::udp::endpoint from;
      boost::system::error_code ec;
      auto n = end.socket.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) break;
      buffer.resize(n);
      out.emplace_back(std::move(buffer), from.port());
    }
    return out;
  }
  RelayTicket open() {
    auto t = relay_->open_session();
    EXPECT_TRUE(t) << t.error().to_string();
    return *t;
  }

  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<Relay> relay_;
};

TEST_F(RelayTest, PairsTwoEndsAndForwardsBothWays) {
  auto ticket = open();
  EXPECT_EQ(ticket.token.size(), kRelayTokenSize);
  End host(io_), controller(io_);
  bind(host, ticket);
  bind(host, ticket);  // repeated binds of one end do not pair it with itself
  send(host, ticket, {1, 2, 3});  // before pairing: nowhere to go
  EXPECT_TRUE(received(host).empty());
  EXPECT_EQ(relay_->stats().paired, 0u);

  bind(controller, ticket);
  EXPECT_TRUE(received(host).empty());  // bind datagrams are not passed on
  EXPECT_EQ(relay_->stats().paired, 1u);

  send(controller, ticket, {'q', 'u', 'i', 'c'});
  auto at_host = received(host);
  ASSERT_EQ(at_host.size(), 1u);
  EXPECT_EQ(at_host[0].first, (Bytes{'q', 'u', 'i', 'c'}));
  EXPECT_EQ(at_host[0].second, ticket.port);  // it comes from the relay port

  send(host, ticket, {9});
  send(host, ticket, {8});
  auto at_controller = received(controller);
  ASSERT_EQ(at_controller.size(), 2u);
  EXPECT_EQ(at_controller[0].first, Bytes{9});
  EXPECT_EQ(at_controller[1].first, Bytes{8});
}

TEST_F(RelayTest, StrangersAndThirdBindersAreIgnored) {
  auto ticket = open();
  End host(io_), controller(io_), stranger(io_);
  auto wrong = ticket.token;
  wrong[0] ^= 1;
  bind(host, ticket);
  send(stranger, ticket, bind_datagram(wrong));  // unknown token
  bind(controller, ticket);
  bind(stranger, ticket);  // a third binder with the right token, too late
  send(stranger, ticket, {7});
  EXPECT_TRUE(received(host).empty());
  EXPECT_TRUE(received(controller).empty());

  send(host, ticket, {5});
  EXPECT_EQ(received(controller).size(), 1u);
  EXPECT_TRUE(received(stranger).empty());
}

TEST_F(RelayTest, TokensBelongToTheirOwnPort) {
  auto a = open();
  auto b = open();
  EXPECT_NE(a.port, b.port);
  EXPECT_NE(a.token, b.token);
  End host(io_), first(io_), second(io_);
  // One host relayed to two controllers: the same host address is an end of both sessions.
  bind(host, a);
  bind(host, b);
  bind(first, a);
  RelayTicket b_with_a_token{a.token, b.port};
  bind(second, b_with_a_token);  // another session's token binds nothing here
  settle();
  EXPECT_EQ(relay_->stats().paired, 1u);
  bind(second, b);
  settle();
  EXPECT_EQ(relay_->stats().paired, 2u);

  send(first, a, {1});
  send(second, b, {2});
  auto at_host = received(host);
  ASSERT_EQ(at_host.size(), 2u);
  for (auto& [data, port] : at_host) EXPECT_EQ(port, data == Bytes{1} ? a.port : b.port);
  send(host, a, {3});
  send(host, b, {4});
  auto at_first = received(first);
  auto at_second = received(second);
  ASSERT_EQ(at_first.size(), 1u);
  ASSERT_EQ(at_second.size(), 1u);
  EXPECT_EQ(at_first[0].first, Bytes{3});
  EXPECT_EQ(at_second[0].first, Bytes{4});
}

TEST_F(RelayTest, UnpairedAndIdleSessionsExpire) {
  auto lonely = open();
  auto busy = open();
  End host(io_), controller(io_), late(io_);
  bind(host, lonely);
  bind(host, busy);
  bind(controller, busy);
  received(host);
  EXPECT_EQ(relay_->stats().sessions, 2u);

  clock_->advance(std::chrono::seconds(29));
  relay_->sweep();
  EXPECT_EQ(relay_->stats().sessions, 2u);
  clock_->advance(std::chrono::seconds(1));
  relay_->sweep();
  EXPECT_EQ(relay_->stats().sessions, 1u);  // the unpaired one is gone
  bind(late, lonely);
  send(late, lonely, {1});
  EXPECT_TRUE(received(host).empty());

  // Traffic keeps a pair alive; 60 s of silence ends it.
  clock_->advance(std::chrono::seconds(50));
  send(host, busy, {1});
  EXPECT_EQ(received(controller).size(), 1u);
  clock_->advance(std::chrono::seconds(59));
  relay_->sweep();
  EXPECT_EQ(relay_->stats().sessions, 1u);
  clock_->advance(std::chrono::seconds(1));
  relay_->sweep();
  EXPECT_EQ(relay_->stats().sessions, 0u);
  send(host, busy, {2});
  EXPECT_TRUE(received(controller).empty());
}

TEST(RelayLimits, PortRangeAndSessionCap) {
  asio::io_context io;
  // Find two adjacent free ports by asking the system for one and using its neighbourhood.
  ip::udp::socket probe(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  std::uint16_t base = probe.local_endpoint().port();
  probe.close();
  RelayOptions options;
  options.bind_address = ip::address_v4::loopback();
  options.port_range = std::pair<std::uint16_t, std::uint16_t>(base, base);
  options.max_sessions = 2;
  Relay relay(io.get_executor(), options, std::make_shared<SteadyClock>());
  auto first = relay.open_session();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->port, base);
  auto second = relay.open_session();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().to_string().find("no free relay port"), std::string::npos);

  RelayOptions capped;
  capped.bind_address = ip::address_v4::loopback();
  capped.max_sessions = 1;
  Relay small(io.get_executor(), capped, std::make_shared<SteadyClock>());
  ASSERT_TRUE(small.open_session());
  EXPECT_FALSE(small.open_session());
}

TEST(RelayLimits, SessionsPerSourceAndPerDevice) {
  asio::io_context io;
  RelayOptions options;
  options.bind_address = ip::address_v4::loopback();
  options.max_sessions_per_source = 3;
  options.max_sessions_per_device = 2;
  auto clock = std::make_shared<ManualClock>();
  Relay relay(io.get_executor(), options, clock);
  ASSERT_TRUE(relay.open_session({"198.51.100.7", "111111111"}));
  ASSERT_TRUE(relay.open_session({"198.51.100.7", "111111111"}));
  auto device_full = relay.open_session({"198.51.100.7", "111111111"});
  ASSERT_FALSE(device_full);
  EXPECT_NE(device_full.error().to_string().find("device"), std::string::npos);
  ASSERT_TRUE(relay.open_session({"198.51.100.7", "222222222"}));
  EXPECT_FALSE(relay.open_session({"198.51.100.7", "333333333"}));  // the source is full
  EXPECT_TRUE(relay.open_session({"203.0.113.9", "333333333"}));
  // Expired sessions give their places back.
  clock->advance(options.pairing_timeout);
  relay.sweep();
  EXPECT_TRUE(relay.open_session({"198.51.100.7", "111111111"}));
  relay.stop();
}

}  // namespace
}  // namespace tervalon::server

namespace tervalon::server {
namespace {

// The one real-time run of expiry: the sweeper on a real timer drops an unpaired session.
TEST(RelaySweeper, DropsExpiredSessionsOnItsOwn) {
  asio::io_context io;
  RelayOptions options;
  options.bind_address = asio::ip::address_v4::loopback();
  options.pairing_timeout = std::chrono::milliseconds(100);
  Relay relay(io.get_executor(), options, std::make_shared<SteadyClock>());
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(relay.open_session());
  relay.start_sweeper(std::chrono::milliseconds(20));
  io.run_for(std::chrono::milliseconds(50));
  // Still open, unless a loaded machine held this thread past the timeout meanwhile.
  const auto sessions = relay.stats().sessions;
  if (std::chrono::steady_clock::now() - opened < options.pairing_timeout) {
    EXPECT_EQ(sessions, 1u);
  }
  // The sweep after the timeout closes it, however late this thread gets to run it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (relay.stats().sessions != 0 && std::chrono::steady_clock::now() < limit)
    io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(relay.stats().sessions, 0u);
  relay.stop();
}

}  // namespace
}  // namespace tervalon::server

namespace tervalon::server {
namespace {

// A session forwards its burst at once, then only what the rate refills; every datagram over it
// is dropped in either direction, and another session keeps its own allowance.
TEST(RelayLimits, BytesPerSecondPerSession) {
  asio::io_context io;
  RelayOptions options;
  options.bind_address = ip::address_v4::loopback();
  options.bytes_per_second = 400'000;  // burst: 100,000 bytes
  auto clock = std::make_shared<ManualClock>();
  Relay relay(io.get_executor(), options, clock);
  auto make_end = [&] {
    ip::udp::socket s(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    s.non_blocking(true);
    return s;
  };
  auto to = [](const RelayTicket& t) { return ip::udp::endpoint(ip::address_v4::loopback(), t.port); };
  auto settle = [&] {
    for (int i = 0; i < 20; ++i) {
      io.poll();
      io.restart();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  auto drain = [&](ip::udp::socket& s) {
    std::size_t bytes = 0;
    Bytes buffer(2048);
    boost::system::error_code ec;
    for (;;) {
      auto n = s.receive(asio::buffer(buffer), 0, ec);
      if (ec) return bytes;
      bytes += n;
    }
  };
  auto pair = [&](ip::udp::socket& a, ip::udp::socket& b, const RelayTicket& t) {
    Bytes bind(kRelayBindPrefix.begin(), kRelayBindPrefix.end());
    bind.insert(bind.end(), t.token.begin(), t.token.end());
    a.send_to(asio::buffer(bind), to(t));
    b.send_to(asio::buffer(bind), to(t));
    settle();
  };
  // Sends `count` datagrams of 1,000 bytes in small batches, so that no socket buffer drops any,
  // and gives the bytes that reached the other end.
  auto pump = [&](ip::udp::socket& from, ip::udp::socket& other_end, const RelayTicket& t,
                  int count) {
    Bytes datagram(1000, 0x42);
    std::size_t got = 0;
    for (int i = 0; i < count; ++i) {
      from.send_to(asio::buffer(datagram), to(t));
      if (i % 20 == 19) {
        settle();
        got += drain(other_end);
      }
    }
    settle();
    return got + drain(other_end);
  };

  auto busy = relay.open_session().value();
  auto other = relay.open_session().value();
  auto host = make_end(), controller = make_end(), host2 = make_end(), controller2 = make_end();
  pair(host, controller, busy);
  pair(host2, controller2, other);

  struct Step {
    const char* what;
    std::chrono::milliseconds wait;
    bool from_host;
    int datagrams;
    std::size_t expected_bytes;
  };
  const Step steps[] = {
      {"the burst passes", {}, true, 60, 60'000},
      {"then the rest of the burst, and no more", {}, false, 60, 40'000},
      {"nothing refilled yet", {}, true, 10, 0},
      {"a tenth of a second refills 40,000 bytes", std::chrono::milliseconds(100), false, 60, 40'000},
      {"a long pause refills the burst, not more", std::chrono::seconds(10), true, 150, 100'000},
  };
  std::uint64_t dropped = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    clock->advance(step.wait);
    auto got = step.from_host ? pump(host, controller, busy, step.datagrams)
                              : pump(controller, host, busy, step.datagrams);
    EXPECT_EQ(got, step.expected_bytes);
    dropped += static_cast<std::uint64_t>(step.datagrams) - got / 1000;
    EXPECT_EQ(relay.stats().dropped, dropped);
  }
  // The other session's allowance is untouched by the busy one.
  EXPECT_EQ(pump(host2, controller2, other, 50), 50'000u);
  relay.stop();
}

}  // namespace
}  // namespace tervalon::server

namespace tervalon::server {
namespace {

// A relay whose executor four threads run: eight sessions forward both ways at once, every
// datagram arrives at the other end in order, and stop() from another thread ends them all.
TEST(RelayThreads, SessionsForwardOnSeveralThreadsAtOnce) {
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  RelayOptions options;
  options.bind_address = ip::address_v4::loopback();
  Relay relay(io.get_executor(), options, std::make_shared<SteadyClock>());
  relay.start_sweeper(std::chrono::milliseconds(50));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  // Blocking ends with a generous receive time-out, each pair driven by a thread of its own.
  auto end = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
  };
  auto to = [](std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  };
  constexpr int kSessions = 8, kDatagrams = 20;  // well within the sockets' buffers: nothing lost
  std::vector<std::array<int, 2>> ends;
  std::vector<RelayTicket> tickets;
  for (int s = 0; s < kSessions; ++s) {
    tickets.push_back(relay.open_session().value());
    ends.push_back({end(), end()});
    Bytes bind(kRelayBindPrefix.begin(), kRelayBindPrefix.end());
    bind.insert(bind.end(), tickets[s].token.begin(), tickets[s].token.end());
    auto relay_at = to(tickets[s].port);
    for (int fd : ends[s]) ::sendto(fd, bind.data(), bind.size(), 0, reinterpret_cast<sockaddr*>(&relay_at), sizeof(relay_at));
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (relay.stats().paired < std::size_t(kSessions) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(relay.stats().paired, std::size_t(kSessions));

  std::vector<std::thread> pairs;
  std::vector<std::array<int, 2>> arrived(kSessions, {0, 0});
  for (int s = 0; s < kSessions; ++s) {
    pairs.emplace_back([&, s] {
      auto relay_at = to(tickets[s].port);
      for (int side = 0; side < 2; ++side) {
        for (int n = 0; n < kDatagrams; ++n) {
          Bytes d(1000, static_cast<std::uint8_t>(n));
          d[0] = static_cast<std::uint8_t>(side);
          ::sendto(ends[s][side], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay_at), sizeof(relay_at));
        }
      }
      for (int side = 0; side < 2; ++side) {
        for (int n = 0; n < kDatagrams; ++n) {
          Bytes d(2000);
          auto got = ::recv(ends[s][side], d.data(), d.size(), 0);
          // From the other end, in the order sent.
          if (got != 1000 || d[0] != 1 - side || d[1] != static_cast<std::uint8_t>(n)) break;
          ++arrived[s][side];
        }
      }
    });
  }
  for (auto& t : pairs) t.join();
  for (int s = 0; s < kSessions; ++s) {
    EXPECT_EQ(arrived[s][0], kDatagrams) << s;
    EXPECT_EQ(arrived[s][1], kDatagrams) << s;
  }
  relay.stop();
  EXPECT_EQ(relay.stats().sessions, 0u);
  work.reset();
  for (auto& t : threads) t.join();
  for (auto& pair : ends)
    for (int fd : pair) ::close(fd);
}

}  // namespace
}  // namespace tervalon::server
