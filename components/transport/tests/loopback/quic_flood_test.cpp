// An accepting endpoint under floods of handshakes: Retry tokens, the per-source and total caps,
// and an honest client that still gets in.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <set>
#include <thread>

#include "quic_fixture.h"
#include "tervalon/transport/testing/initial.h"

namespace tervalon::transport::testing {
namespace {

using Datagram = std::vector<std::uint8_t>;

udp::endpoint at(std::string_view ip, std::uint16_t port = 0) {
  return udp::endpoint(asio::ip::make_address(ip), port);
}

// By value: the dial may outlive the loop that started it.
Task<void> dial_once(Endpoint dialer, udp::endpoint to) {
  (void)co_await async::with_timeout(dialer.connect(to, "tervalon"), 20ms);
}

// Real first packets of handshakes that nobody will finish: a client dials a plain socket that
// never answers, and each dial's first Initial is kept. Any of them opens a connection anywhere.
std::vector<Datagram> capture_initials(std::size_t n) {
  asio::io_context io;
  udp::socket sink(io, at("127.0.0.1"));
  sink.non_blocking(true);
  auto dialer = make_endpoint(io, test_transport(), false);
  std::set<std::string> dcids;
  std::vector<Datagram> out;
  for (int round = 0; out.size() < n; ++round) {
    if (round == 1000) throw std::runtime_error("could not capture enough Initial packets");
    for (int i = 0; i < 50; ++i) asio::co_spawn(io, dial_once(dialer, sink.local_endpoint()), asio::detached);
    io.restart();
    io.run_for(60ms);
    std::uint8_t buf[2048];
    boost::system::error_code ec;
    for (;;) {
      udp::endpoint from;
      const auto len = sink.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      // Long header, Initial; the first datagram of each connection ID carries the ClientHello.
      if (len < 1200 || (buf[0] & 0xf0) != 0xc0 || buf[5] > 20) continue;
      if (!dcids.insert(std::string(reinterpret_cast<char*>(buf) + 6, buf[5])).second) continue;
      if (out.size() < n) out.emplace_back(buf, buf + len);
    }
  }
  dialer.close();
  io.restart();
  io.poll();
  return out;
}

// Sends datagrams to `to` from a socket bound on each source address in turn.
struct Spoofer {
  explicit Spoofer(asio::io_context& io) : io(io) {}
  void send(std::string_view source, const Datagram& d, const udp::endpoint& to) {
    auto it = socks.find(std::string(source));
    if (it == socks.end()) {
      it = socks.emplace(std::string(source), udp::socket(io, at(source))).first;
    }
    boost::system::error_code ec;
    it->second.send_to(asio::buffer(d), to, 0, ec);
  }
  asio::io_context& io;
  std::map<std::string, udp::socket> socks;
};

std::shared_ptr<const TransportConfig> slow_handshakes() {
  auto t = std::make_shared<TransportConfig>(*test_transport());
  t->handshake_timeout = 10s;  // nothing times out while a case runs
  return t;
}

Endpoint make_server(asio::io_context& io, std::shared_ptr<const TransportConfig> t,
                     EndpointOptions opts) {
  return Endpoint::create(bind_loopback(io), peer_server_config(t).value(),
                          peer_client_config(t).value(), opts)
      .value();
}

// How each kind of cap treats the Initials of handshakes that never finish.
TEST(QuicFlood, CapsAndRetryDecideWhichHandshakesGetState) {
  struct Case {
    std::string name;
    EndpointOptions opts;
    std::vector<std::pair<std::string, std::size_t>> sends;  // source address, Initials
    std::size_t pending, retries, refused;
  };
  auto opts = [](std::size_t threshold, std::size_t per_source, std::size_t total, bool always) {
    EndpointOptions o;
    o.retry_threshold = threshold;
    o.max_pending_per_source = per_source;
    o.max_pending_handshakes = total;
    o.always_retry = always;
    return o;
  };
  const std::vector<Case> cases = {
      {"per source", opts(1000, 4, 100, false), {{"127.0.3.1", 20}, {"127.0.3.2", 3}}, 7, 0, 16},
      {"in all", opts(1000, 4, 6, false), {{"127.0.3.1", 20}, {"127.0.3.2", 3}}, 6, 0, 17},
      {"retry past threshold", opts(5, 100, 100, false), {{"127.0.3.1", 20}}, 5, 15, 0},
      {"always retry", opts(5, 100, 100, true), {{"127.0.3.1", 3}, {"127.0.3.2", 2}}, 0, 5, 0},
  };
  const auto initials = capture_initials(25);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    auto server = make_server(io, slow_handshakes(), tc.opts);
    Spoofer spoofer(io);
    std::size_t next = 0, total = 0;
    for (const auto& [source, count] : tc.sends) {
      for (std::size_t i = 0; i < count; ++i) spoofer.send(source, initials[next++], server.local_endpoint());
      total += count;
    }
    EndpointStats s;
    for (int i = 0; i < 6000; ++i) {
      io.restart();
      io.run_for(10ms);
      s = server.stats();
      if (s.pending_handshakes + s.retries_sent + s.initials_refused >= total) break;
    }
    EXPECT_EQ(s.pending_handshakes, tc.pending);
    EXPECT_EQ(s.retries_sent, tc.retries);
    EXPECT_EQ(s.initials_refused, tc.refused);
    server.close();
    io.restart();
    io.poll();
  }
}

TEST(QuicFlood, ServerThatAlwaysRetriesStillAcceptsAndCountsNothingLeftOver) {
  asio::io_context io;
  EndpointOptions o;
  o.always_retry = true;
  auto server = make_server(io, test_transport(), o);
  auto client = make_endpoint(io);
  run_for(io, [&]() -> Task<void> {
    auto p = co_await connect_pair(server, client);
    auto s = co_await p.client->open_uni();
    CO_ASSERT(s.has_value());
    CO_ASSERT((co_await (*s)->write_all(bytes_of("after a retry"))).has_value());
    CO_ASSERT((*s)->finish().has_value());
    auto r = co_await p.server->accept_uni();
    CO_ASSERT(r.has_value());
    EXPECT_EQ((co_await read_all(**r)).value(), "after a retry");
  }());
  const auto st = server.stats();
  EXPECT_EQ(st.retries_sent, 1u);
  EXPECT_EQ(st.pending_handshakes, 0u);
}

// Thousands of real Initials, from a hundred addresses and replayed from one more, while an
// honest client dials: it gets in, and the flood never holds more handshake state than the
// Retry threshold allows.
TEST(QuicFlood, HonestClientConnectsDuringAFlood) {
  const auto initials = capture_initials(1000);
  asio::io_context io;
  EndpointOptions o;  // the defaults of every host
  auto server = make_server(io, slow_handshakes(), o);
  auto client = make_endpoint(io);
  const auto target = server.local_endpoint();

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  std::atomic<int> passes{0};
  std::thread flood([&] {
    asio::io_context fio;
    Spoofer spoofer(fio);
    std::size_t round = 0;
    while (!stop) {
      for (std::size_t i = 0; i < initials.size() && !stop; ++i) {
        spoofer.send(fmt::format("127.0.1.{}", 1 + (i + round) % 100), initials[i], target);
        spoofer.send("127.0.2.1", initials[0], target);  // one Initial, replayed
        sent += 2;
        if (i % 50 == 49) std::this_thread::sleep_for(5ms);
      }
      ++round;
      ++passes;
    }
  });

  rusage before{};
  ::getrusage(RUSAGE_THREAD, &before);
  // One whole pass of the flood first: it fills whatever it can.
  for (int i = 0; i < 2000 && passes == 0; ++i) io.run_for(10ms);
  io.restart();
  std::optional<Result<std::unique_ptr<Connection>>> dialled;
  run_for(io, [&]() -> Task<void> {
    auto accept_loop = [&]() -> Task<void> {
      for (;;) {
        auto c = co_await server.accept();
        if (!c) co_return;
      }
    };
    using namespace asio::experimental::awaitable_operators;
    auto dial = [&]() -> Task<void> {
      dialled = co_await async::with_timeout(client.connect(target, "tervalon"), 60s);
    };
    co_await (dial() || accept_loop());
  }());
  io.restart();
  io.run_for(200ms);
  stop = true;
  flood.join();
  rusage after{};
  ::getrusage(RUSAGE_THREAD, &after);

  ASSERT_TRUE(dialled.has_value()) << "the honest client timed out";
  ASSERT_TRUE(dialled->has_value()) << dialled->error().to_string();
  const auto st = server.stats();
  EXPECT_GE(sent.load(), 2000u);
  EXPECT_LE(st.pending_handshakes, o.retry_threshold + 1);
  EXPECT_GT(st.retries_sent, 100u);
  const auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  std::printf("flood: %zu Initials sent, %llu retries, %zu pending, endpoint thread %.2f CPU s\n",
              sent.load(), static_cast<unsigned long long>(st.retries_sent),
              st.pending_handshakes, cpu(after) - cpu(before));
}

// Three endpoints on one port, each on a thread of its own (bind_steered): the kernel hands every
// packet to the endpoint that the first byte of its destination connection ID names, so each
// connection stays with the endpoint that issued its IDs through the Retry (whose token only that
// endpoint can open) and on to its data; and one shared count holds the per-source cap across
// all three.
TEST(QuicFlood, SteeredEndpointsShareOnePort) {
  constexpr std::size_t kLoops = 3;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::any_io_executor> executors;
  for (std::size_t i = 0; i < kLoops; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(ios.back()->get_executor());
  }
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& each : ios) {
    work.push_back(asio::make_work_guard(*each));
    threads.emplace_back([&each = *each] { each.run(); });
  }
  auto group = [&](EndpointOptions o) {
    auto sockets = bind_steered(executors, at("127.0.0.1")).value();
    o.handshakes = std::make_shared<HandshakeCounter>();
    o.steering_count = kLoops;
    std::vector<Endpoint> out;
    for (std::size_t i = 0; i < kLoops; ++i) {
      o.steering_index = static_cast<unsigned>(i);
      out.push_back(Endpoint::create(std::move(sockets[i]), peer_server_config(slow_handshakes()).value(),
                                     peer_client_config().value(), o)
                        .value());
      EXPECT_EQ(out[i].local_endpoint(), out[0].local_endpoint());
    }
    return out;
  };

  {
    SCOPED_TRACE("connections through a Retry");
    EndpointOptions o;
    o.always_retry = true;
    auto servers = group(o);
    std::array<std::atomic<int>, kLoops> accepted{};
    // Parameters, not captures: the coroutines outlive the lambdas.
    auto echo = [](std::shared_ptr<Connection> held) -> Task<void> {
      auto s = co_await held->accept_bi();
      if (!s) co_return;
      auto got = co_await read_all(*s->recv);
      if (!got) co_return;
      (void)co_await s->send->write_all(bytes_of(*got));
      (void)s->send->finish();
      (void)co_await held->closed();
    };
    auto serve = [](Endpoint server, std::atomic<int>& count, auto echo) -> Task<void> {
      for (;;) {
        auto c = co_await server.accept();
        if (!c) co_return;
        ++count;
        asio::co_spawn(co_await asio::this_coro::executor,
                       echo(std::shared_ptr<Connection>(std::move(*c))), asio::detached);
      }
    };
    for (std::size_t i = 0; i < kLoops; ++i)
      asio::co_spawn(*ios[i], serve(servers[i], accepted[i], echo), asio::detached);
    asio::io_context io;
    auto client = make_endpoint(io);
    for (int n = 0; n < 24; ++n) {
      auto echoed = run_for(io, [&]() -> Task<std::string> {
        auto c = co_await async::with_timeout(client.connect(servers[0].local_endpoint(), "tervalon"), 10s);
        if (!c || !*c) co_return "no connection";
        auto s = co_await (**c)->open_bi();
        if (!s) co_return "no stream";
        (void)co_await s->send->write_all(bytes_of("echo " + std::to_string(n)));
        (void)s->send->finish();
        auto back = co_await read_all(*s->recv);
        co_return back ? *back : back.error().to_string();
      }());
      EXPECT_EQ(echoed, "echo " + std::to_string(n));
    }
    int sum = 0, used = 0;
    for (auto& a : accepted) {
      sum += a;
      used += a > 0;
    }
    EXPECT_EQ(sum, 24);
    EXPECT_GE(used, 2);  // 24 connections all on one of three: about 1 in 10^11
    for (auto& each : servers) {
      EXPECT_EQ(each.stats().retries_sent, std::size_t(accepted[&each - servers.data()]));
      each.close();
    }
    client.close();
    io.restart();
    io.poll();
  }

  const auto initials = capture_initials(20);
  asio::io_context io;
  Spoofer spoofer(io);
  auto settle = [&](std::vector<Endpoint>& servers, std::size_t total) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      std::size_t seen = servers[0].stats().pending_handshakes;
      for (auto& each : servers) seen += each.stats().initials_refused;
      if (seen >= total) return;
      std::this_thread::sleep_for(5ms);
    }
  };
  {
    SCOPED_TRACE("each Initial reaches the endpoint its connection ID names");
    EndpointOptions o;
    o.retry_threshold = 1000;
    o.max_pending_per_source = 0;  // every one refused, counted where it arrived
    auto servers = group(o);
    std::array<std::size_t, kLoops> expected{};
    for (const auto& d : initials) {
      ++expected[steered_socket(d[6], kLoops)];  // after flags, version and the ID's length
      spoofer.send("127.0.3.1", d, servers[0].local_endpoint());
    }
    settle(servers, initials.size());
    for (std::size_t i = 0; i < kLoops; ++i) EXPECT_EQ(servers[i].stats().initials_refused, expected[i]) << i;
    for (auto& each : servers) each.close();
  }
  {
    SCOPED_TRACE("one source's cap across the endpoints");
    EndpointOptions o;
    o.retry_threshold = 1000;
    o.max_pending_per_source = 4;
    auto servers = group(o);
    for (const auto& d : initials) spoofer.send("127.0.3.2", d, servers[0].local_endpoint());
    settle(servers, initials.size());
    std::size_t refused = 0;
    for (auto& each : servers) {
      EXPECT_EQ(each.stats().pending_handshakes, 4u);
      refused += each.stats().initials_refused;
    }
    EXPECT_EQ(refused, initials.size() - 4);
    for (auto& each : servers) each.close();
  }
  work.clear();
  for (auto& t : threads) t.join();
}

// As many loops as a large machine runs: the kernel hands every first byte of a destination ID,
// in both header forms, to the socket steered_socket names, and every loop answers the Initials
// that reach it, also those whose ID begins with a byte no loop issues. (A loop with no ID of
// its own to issue used to spin for ever on its first Initial.)
TEST(QuicFlood, EveryLoopOfALargeServerAnswersItsInitials) {
  for (unsigned loops : {130u, 255u}) {
    SCOPED_TRACE(loops);
    asio::io_context io(1);
    const std::vector<asio::any_io_executor> executors(loops, asio::any_io_executor(io.get_executor()));
    auto sockets = bind_steered(executors, at("127.0.0.1")).value();
    const auto port = sockets[0].local_endpoint();

    udp::socket probe(io, at("127.0.0.1"));
    for (int first = 0; first < 256; ++first) {
      for (bool long_form : {false, true}) {
        Datagram d(64, 0);
        if (long_form) {
          d[0] = 0xc0;
          d[4] = 1;   // version 1
          d[5] = 16;  // the destination ID's length
          d[6] = static_cast<std::uint8_t>(first);
        } else {
          d[0] = 0x40;
          d[1] = static_cast<std::uint8_t>(first);
        }
        d[40] = static_cast<std::uint8_t>(first);  // which probe this is, past any header byte
        d[41] = long_form;
        probe.send_to(asio::buffer(d), port);
      }
    }
    std::size_t received = 0;
    for (auto& sock : sockets) sock.non_blocking(true);
    for (auto until = std::chrono::steady_clock::now() + 30s;
         received < 512 && std::chrono::steady_clock::now() < until;) {
      for (unsigned i = 0; i < loops; ++i) {
        Datagram d(64);
        boost::system::error_code ec;
        while (sockets[i].receive(asio::buffer(d), 0, ec) == 64 && !ec) {
          ++received;
          EXPECT_EQ(steered_socket(d[40], loops), i) << "first byte " << int(d[40]) << (d[41] ? ", long header" : ", short header");
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(received, 512u);

    auto server_config = peer_server_config(slow_handshakes()).value();
    auto client_config = peer_client_config().value();
    std::vector<Endpoint> servers;
    for (unsigned i = 0; i < loops; ++i) {
      EndpointOptions o;
      o.steering_count = loops;
      o.steering_index = i;
      o.retry_threshold = 1000;
      servers.push_back(Endpoint::create(std::move(sockets[i]), server_config, client_config, o).value());
    }
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    udp::socket raw(io, at("127.0.0.1"));
    for (int first = 0; first < 256; ++first) {
      std::vector<std::uint8_t> dcid(16, 0x11), scid(16, 0x22);
      dcid[0] = static_cast<std::uint8_t>(first);
      InitialClient client(dcid, scid);
      const auto reply = client.exchange(raw, port, client.client_hello(std::string(kPeerAlpn), true));
      // A ServerHello (type 2) from the loop that took the Initial.
      EXPECT_TRUE(!reply.crypto.empty() && reply.crypto[0] == 2)
          << "no answer to an Initial whose ID begins with " << first;
    }
    for (auto& each : servers) each.close();
    work.reset();
    io.stop();
    loop.join();
    servers.clear();
    io.restart();
    io.poll();
  }
}

}  // namespace
}  // namespace tervalon::transport::testing
