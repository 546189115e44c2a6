/*
 * Exercises QUIC endpoints, connections, streams and datagrams over loopback sockets, from the
 * handshake to the causes of closing. A typical test makes its endpoints on an io_context of its
 * own, joins them with connect_pair and drives both ends from one coroutine under run_for, so
 * plain locals can be shared without locks. Two tests put the receiver on a second thread to vary
 * the timing of cancellations. with_timeout wraps a result in an outer layer that is empty when
 * the time limit cut the operation short, while the inner layer holds the operation's own success
 * or error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "quic_fixture.h"
#include "udp_relays.h"

namespace tervalon::transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using ::testing::HasSubstr;

// The client offers only the rendezvous protocol, which the server does not speak, so the dial
// must fail with an error that names the protocol rather than by running out of time.
TEST(Quic, AlpnMismatchFailsTheHandshake) {
  asio::io_context io;
  auto server = make_endpoint(io);
  auto client = make_endpoint(io, test_transport(), false);
  auto rendezvous = make_client_config(std::make_shared<AcceptAnyCert>(),
                                       {std::string(kRendezvousAlpn)}, test_transport())
                        .value();
  run_for(io, [&]() -> Task<void> {
    auto c = co_await client.connect(server.local_endpoint(), "tervalon", rendezvous);
    CO_ASSERT(!(c.has_value()));
    EXPECT_THAT(c.error().to_string(), HasSubstr("application protocol"));
    // Nothing reaches the server's accept queue.
    auto s = co_await async::with_timeout(server.accept(), 200ms);
    // The outer layer is empty only if the 200 ms passed, so an accept that ended early, even with
    // an error, would fail this check.
    EXPECT_FALSE(s.has_value());
    // The same endpoints still work with matching protocols.
    auto ok = co_await client.connect(server.local_endpoint(), "tervalon");
    EXPECT_TRUE(ok.has_value());
  }());
}

// Both ends derive the same keying material from the TLS session, and another connection between
// the same endpoints derives different material. That is what lets a value be bound to one
// connection.
TEST(Quic, ExporterIsEqualOnBothSidesAndDiffersPerConnection) {
  asio::io_context io;
  auto a = make_endpoint(io);
  auto b = make_endpoint(io);
  run_for(io, [&]() -> Task<void> {
    auto p1 = co_await connect_pair(a, b);
    auto p2 = co_await connect_pair(a, b);
    // Label, empty context and length are the same in every call, so the connection is the only
    // thing that can make two results differ.
    const std::vector<std::uint8_t> ctx;
    auto c1 = p1.client->export_keying_material("EXPORTER-tervalon-bind", ctx, 32).value();
    auto s1 = p1.server->export_keying_material("EXPORTER-tervalon-bind", ctx, 32).value();
    auto c2 = p2.client->export_keying_material("EXPORTER-tervalon-bind", ctx, 32).value();
    EXPECT_EQ(c1, s1);
    EXPECT_EQ(c1.size(), 32u);
    EXPECT_NE(c1, c2);
    // connect_pair(a, b) accepts on a and dials from b, so the server end sees b's address and the
    // client end sees a's. The other tests rely on this order of arguments.
    EXPECT_EQ(p1.server->remote_address(), b.local_endpoint());
    EXPECT_EQ(p1.client->remote_address(), a.local_endpoint());
  }());
}

// A reader must be able to tell a finished stream from one that was cut off, or it would take
// partial data for the whole. Both cases send the same five bytes and differ only in how the
// stream ends.
TEST(Quic, CleanEndIsToldApartFromReset) {
  struct Case {
    bool reset;
    std::string expect;
  };
  for (const auto& tc : {Case{false, "data:hello"}, Case{true, "error:stream reset by peer (code 42)"}}) {
    asio::io_context io;
    auto a = make_endpoint(io);
    auto b = make_endpoint(io);
    run_for(io, [&]() -> Task<void> {
      auto p = co_await connect_pair(a, b);
      auto send = (co_await p.client->open_uni()).value();
      EXPECT_TRUE((co_await send->write_all(bytes_of("hello"))).has_value());
      auto recv = (co_await p.server->accept_uni()).value();
      std::uint8_t buf[5];
      // Wait for the bytes to arrive before ending the stream either way.
      auto n = co_await read_exact(*recv, buf);
      EXPECT_EQ(n.value(), 5u);
      if (tc.reset) {
        send->reset(42);
      } else {
        EXPECT_TRUE(send->finish().has_value());
      }
      auto rest = co_await read_all(*recv);
      // The five bytes are already in buf, so after a finish the rest is empty and the text
      // becomes "data:" + "hello" + "". After a reset read_all gives the error instead, with the
      // code 42 passed to reset.
      std::string got = rest ? "data:" + std::string(buf, buf + 5) + *rest : "error:" + rest.error().to_string();
      EXPECT_EQ(got, tc.expect);
      // Holds both ends of the connection in scope until the sending side has learned how its
      // stream ended.
      co_await send->stopped();
    }());
  }
}

// A reader that loses interest stops its stream with a code, and the writer must get that code as
// an error instead of waiting for window space that will not come.
TEST(Quic, StopSendingFailsTheWriter) {
  asio::io_context io;
  auto a = make_endpoint(io);
  auto b = make_endpoint(io);
  run_for(io, [&]() -> Task<void> {
    auto p = co_await connect_pair(a, b);
    auto big = pattern(1 << 20);
    // Unidirectional: stopped() completes and the writer sees the code.
    auto uni = (co_await p.client->open_uni()).value();
    EXPECT_TRUE((co_await uni->write_all(bytes_of("x"))).has_value());
    auto peer_uni = (co_await p.server->accept_uni()).value();
    peer_uni->stop(9);
    // Once stopped() has completed, the writer's side knows of the stop, so the very next write
    // must fail. Without this wait the write could race with the stop on its way.
    co_await uni->stopped();
    auto st = co_await uni->write_all(big);
    CO_ASSERT(!st.has_value());
    EXPECT_EQ(st.error().to_string(), "stream stopped by peer (code 9)");

    // Bidirectional: the stopped direction fails, the other carries on.
    auto bi = (co_await p.client->open_bi()).value();
    EXPECT_TRUE((co_await bi.send->write_all(bytes_of("x"))).has_value());
    auto peer = (co_await p.server->accept_bi()).value();
    peer.recv->stop(5);
    // Starts out as success, which lets the loop below make its first write.
    Status w;
    // Nothing waits for the stop here, so early writes may still succeed. Writing 1 MiB at a time,
    // up to 100 times, ends at the first error.
    for (int i = 0; i < 100 && w; ++i) w = co_await bi.send->write_all(big);
    CO_ASSERT(!w.has_value());
    EXPECT_THAT(w.error().to_string(), HasSubstr("stream stopped by peer"));
    // Only the client-to-server direction was stopped, so the server can still answer and the
    // client reads the answer to its end.
    EXPECT_TRUE((co_await peer.send->write_all(bytes_of("back"))).has_value());
    EXPECT_TRUE(peer.send->finish().has_value());
    EXPECT_EQ((co_await read_all(*bi.recv)).value(), "back");
  }());
}

// Datagrams are kept whole and have an exact size limit: a payload of max bytes goes through and
// one of max + 1 is refused by the sender's own call.
TEST(Quic, DatagramsBothWaysWithSizeLimit) {
  asio::io_context io;
  auto a = make_endpoint(io);
  auto b = make_endpoint(io);
  run_for(io, [&]() -> Task<void> {
    auto p = co_await connect_pair(a, b);
    // The limit depends on the connection's packet size, so the test accepts a range and takes the
    // actual value for the checks below.
    const auto max = p.client->max_datagram_size();
    EXPECT_GE(max, 1100u);
    EXPECT_LE(max, 1452u);
    EXPECT_TRUE(p.client->send_datagram(bytes_of("A voice")).has_value());
    // The limit was asked of the client but is used by the server here, so the server must allow
    // at least as much.
    EXPECT_TRUE(p.server->send_datagram(pattern(max)).has_value());
    auto too_big = p.client->send_datagram(pattern(max + 1));
    CO_ASSERT(!(too_big.has_value()));
    EXPECT_THAT(too_big.error().to_string(), HasSubstr("too large"));
    auto at_server = (co_await p.server->recv_datagram()).value();
    auto at_client = (co_await p.client->recv_datagram()).value();
    EXPECT_EQ(at_server, bytes_of("A voice"));
    EXPECT_EQ(at_client, pattern(max));
    p.client->close(1, "done");
    // Both earlier datagrams have been received, so this call has nothing left to return and must
    // report the peer's close with its code and reason.
    auto after = co_await p.server->recv_datagram();
    CO_ASSERT(!(after.has_value()));
    EXPECT_EQ(after.error().to_string(), "closed by peer (code 1): done");
    // The side that closed is bound by the close too: a later send fails at once.
    EXPECT_FALSE(p.client->send_datagram(bytes_of("late")).has_value());
  }());
}

// An accepted connection under stranger limits: one two-way stream with 16 KiB in flight, no
// one-way streams and no datagrams, until the server lifts them; from then on the full limits.
TEST(Quic, StrangersGetTheFullLimitsOnlyOnceLifted) {
  asio::io_context io;
  // A copy, so that setting until_vouched does not change the configuration the client uses.
  auto t = std::make_shared<TransportConfig>(*test_transport());
  t->until_vouched = StrangerLimits{};
  auto server = make_endpoint(io, t);
  auto client = make_endpoint(io, test_transport(), false);
  run_for(io, [&]() -> Task<void> {
    auto p = co_await connect_pair(server, client);
    bool lifted = false;
    // The send reports success although the server does not take datagrams yet. If this one were
    // kept, host would receive "early" before "late" and report it.
    EXPECT_TRUE(p.client->send_datagram(bytes_of("early")).has_value());
    // 256 KiB is sixteen times the 16 KiB allowed in flight, so the writer cannot finish before
    // the server lifts the limits.
    const auto data = pattern(256 * 1024);
    auto control = co_await p.client->open_bi();
    CO_ASSERT(control.has_value());

    // These helpers return their first failure as text, and an empty string means success. They
    // take what they need as parameters, which live in the coroutine's own frame.
    auto writer = [](SendStream& s, const std::vector<std::uint8_t>& d) -> Task<std::string> {
      auto w = co_await s.write_all(d);
      if (!w) co_return w.error().to_string();
      (void)s.finish();
      co_return "";
    };
    // Each would complete at once without the limits.
    auto more_streams = [](Connection& c, const bool& lifted) -> Task<std::string> {
      auto uni = co_await c.open_uni();
      if (!uni) co_return uni.error().to_string();
      if (!lifted) co_return "a one-way stream before the lift";
      // One two-way stream is already open as control, so this is the second and must wait for the
      // lift. Reading lifted after each wait shows whether an open came through too early.
      auto second = co_await c.open_bi();
      if (!second) co_return second.error().to_string();
      if (!lifted) co_return "a second two-way stream before the lift";
      (void)c.send_datagram(bytes_of("late"));
      co_return "";
    };
    // Plays the server: it takes the first 1024 bytes under the limits, lifts them, then checks
    // that the remaining data and the first datagram after the lift arrive.
    auto host = [](Connection& c, bool& lifted, std::size_t total) -> Task<std::string> {
      auto s = co_await c.accept_bi();
      if (!s) co_return s.error().to_string();
      std::vector<std::uint8_t> first(1024);
      // 1024 bytes fit well inside the 16 KiB window, so they must arrive while the limits still
      // hold.
      auto got = co_await read_exact(*s->recv, first);
      if (!got || *got != first.size()) co_return "the first bytes did not come";
      // The flag goes up before the limits do. The other way round, a stream opened by the lift
      // could find the flag still false and report a false failure.
      lifted = true;
      c.lift_limits();
      auto rest = co_await read_all(*s->recv);
      if (!rest) co_return rest.error().to_string();
      // The first read took 1024 of the 262144 bytes, so 261120 must follow. A window that stayed
      // at 16 KiB after being used up would stall the transfer instead.
      if (first.size() + rest->size() != total) co_return "the stream's data did not all come";
      auto d = co_await c.recv_datagram();
      if (!d) co_return d.error().to_string();
      if (*d != bytes_of("late")) co_return "a datagram from before the lift was kept";
      co_return "";
    };
    // The three must run together: the writer and the stream opener both wait for the lift, and
    // the lift waits for the writer's first bytes.
    auto [w, m, h] = co_await (writer(*control->send, data) && more_streams(*p.client, lifted) &&
                               host(*p.server, lifted, data.size()));
    EXPECT_EQ(w, "");
    EXPECT_EQ(m, "");
    EXPECT_EQ(h, "");
  }());
}

// A file stream with plenty of data queued must not hold back a control message.
TEST(Quic, ControlMessageOvertakesQueuedFileData) {
  asio::io_context io;
  auto a = make_endpoint(io);
  auto b = make_endpoint(io);
  constexpr std::size_t kFile = 48u << 20;
  // Made before connecting: filling it stalls the loop for a long while on a loaded machine.
  const auto data = pattern(kFile);
  run_for(io, [&]() -> Task<void> {
    auto p = co_await connect_pair(a, b);
    auto file = (co_await p.client->open_uni()).value();
    // The priorities are set before any file data is queued, so the whole file competes at file
    // priority.
    file->set_priority(kPriorityFile);
    auto control = (co_await p.client->open_bi()).value();
    control.send->set_priority(kPriorityControl);
    // A QUIC peer learns of a stream only when something is sent on it. This byte makes accept_bi
    // return, so the control stream is known to both ends before the file starts.
    EXPECT_TRUE((co_await control.send->write_all(bytes_of("?"))).has_value());
    auto peer_control = (co_await p.server->accept_bi()).value();
    std::uint8_t first;
    EXPECT_EQ((co_await read_exact(*peer_control.recv, {&first, 1})).value(), 1u);

    // Shared by the four coroutines below. They all run on the same loop and switch only where
    // they wait, so plain variables are enough.
    std::size_t file_bytes_at_message = 0;
    std::size_t file_total = 0;
    bool message_seen = false;
    auto send_file = [&]() -> Task<void> {
      EXPECT_TRUE((co_await file->write_all(data)).has_value());
      EXPECT_TRUE(file->finish().has_value());
    };
    auto send_message = [&]() -> Task<void> {
      // Let the file fill the send buffer and the windows first.
      co_await async::sleep_for(30ms);
      EXPECT_TRUE((co_await control.send->write_all(bytes_of("urgent"))).has_value());
      EXPECT_TRUE(control.send->finish().has_value());
    };
    auto read_file = [&]() -> Task<void> {
      auto r = (co_await p.server->accept_uni()).value();
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await r->read_some(buf);
        EXPECT_TRUE(n.has_value());
        // Zero bytes mean the end of the stream. Leaving on an error as well keeps a broken read
        // from looping forever.
        if (!n || *n == 0) break;
        // The remainder is smaller than *n only when this read crossed a whole MiB: from 1040000
        // by 10000 to 1050000 leaves 1424, so it sleeps. Over 48 MiB that makes 48 pauses of at
        // least 2 ms, about 96 ms in all, well past the 30 ms after which the message is sent.
        file_total += *n;
        // A slow consumer: the file is still in flight when the message comes.
        if (file_total % (1 << 20) < *n) co_await async::sleep_for(2ms);
      }
    };
    auto read_message = [&]() -> Task<void> {
      auto text = (co_await read_all(*peer_control.recv)).value();
      EXPECT_EQ(text, "urgent");
      // Records how much of the file had been read when the message was complete. This number
      // shows the overtaking, since both transfers finish in the end either way.
      file_bytes_at_message = file_total;
      message_seen = true;
    };
    co_await (send_file() && send_message() && read_file() && read_message());
    EXPECT_TRUE(message_seen);
    EXPECT_EQ(file_total, kFile);
    // Less than 24 of the 48 MiB may have been read by then. If the message had to queue behind
    // the file, the count would be close to the full size.
    EXPECT_LT(file_bytes_at_message, kFile / 2);
  }());
}

// Flow control must stop a writer whose peer does not read, and giving up on the write must not
// leave a stream that looks complete. The test cancels a blocked write, then reads what had been
// sent.
TEST(Quic, SlowReaderHoldsBackTheWriterAndACancelledWriteResets) {
  asio::io_context io;
  auto a = make_endpoint(io);
  auto b = make_endpoint(io);
  // Made before connecting: filling 64 MiB stalls the loop for a long while on a loaded machine.
  const auto big = pattern(64u << 20);
  run_for(io, [&]() -> Task<void> {
    auto p = co_await connect_pair(a, b);
    auto send = (co_await p.client->open_uni()).value();
    // Nobody reads: the windows fill and write_all waits until its time limit cancels it.
    auto r = co_await async::with_timeout(send->write_all(big), 300ms);
    // An empty outer layer shows that the write was still waiting at 300 ms and not that it failed
    // by itself.
    EXPECT_FALSE(r.has_value());
    auto recv = (co_await p.server->accept_uni()).value();
    std::vector<std::uint8_t> buf(1 << 16);
    std::size_t got = 0;
    // Declared outside the loop because the checks after it need the last result.
    Result<std::size_t> n;
    for (;;) {
      n = co_await recv->read_some(buf);
      if (!n || *n == 0) break;
      // What arrives before the reset must be an unbroken prefix of the data, with got as the
      // offset of the next expected byte.
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + *n, big.begin() + got));
      got += *n;
    }
    // The loop must end with an error and not with zero bytes, which would mean a complete stream.
    // The cancelled write resets the stream with code 0.
    CO_ASSERT(!(n.has_value()));
    EXPECT_EQ(n.error().to_string(), "stream reset by peer (code 0)");
    EXPECT_LT(got, big.size());
    // The connection itself carries on.
    auto again = (co_await p.client->open_uni()).value();
    EXPECT_TRUE((co_await again->write_all(bytes_of("still here"))).has_value());
    EXPECT_TRUE(again->finish().has_value());
    auto r2 = (co_await p.server->accept_uni()).value();
    EXPECT_EQ((co_await read_all(*r2)).value(), "still here");
  }());
}

// The receiving endpoint runs on a thread of its own, so data lands in a waiting reader's buffer
// at any moment of the reader's cancellations. Whatever the timing, a cancelled read gives
// nothing and the successful ones give every byte once, in order.
TEST(Quic, ReadsCancelledAtAnyMomentLoseNothing) {
  asio::io_context io;
  auto sender = make_endpoint(io);
  ThreadedEndpoint receiver;
  const auto data = pattern(3u << 20, 9);
  int cancelled = 0;
  run_for(io, [&]() -> Task<void> {
    auto p = co_await connect_pair(receiver.endpoint, sender);
    auto send = (co_await p.client->open_uni()).value();
    // The sender runs beside the reader as its own coroutine. The reader leaves its loop at the
    // end of the stream, which comes only after finish(), the sender's last use of these locals.
    asio::co_spawn(io, [&]() -> Task<void> {
      // Fixed seeds repeat the sizes and pauses from run to run, while the second thread still
      // varies the moments at which they meet.
      std::mt19937 rng(3);
      for (std::size_t off = 0; off < data.size();) {
        // Between 1 and 20000 bytes, cut to what is left so that the last piece ends exactly at
        // data.size().
        const std::size_t n = std::min<std::size_t>(1 + rng() % 20000, data.size() - off);
        EXPECT_TRUE((co_await send->write_all(std::span(data).subspan(off, n))).has_value());
        off += n;
        // Pauses make the reader wait, so its cancellations meet arriving data.
        co_await async::sleep_for(std::chrono::microseconds(rng() % 300));
      }
      EXPECT_TRUE(send->finish().has_value());
    }, asio::detached);
    auto recv = (co_await p.server->accept_uni()).value();
    std::vector<std::uint8_t> got, buf(1 << 16);
    std::mt19937 rng(5);
    for (;;) {
      // Asks for 1 to 65536 bytes at the front of buf. The varying size also covers reads that
      // take only part of what has arrived.
      const auto want = std::span(buf).first(1 + rng() % buf.size());
      auto n = co_await async::with_timeout(recv->read_some(want),
                                            std::chrono::microseconds(rng() % 400));
      // Cut short by a limit of 0 to 399 microseconds. Such a read must not have taken bytes from
      // the stream, because nothing is added to got here and they would be missing at the end.
      if (!n) {
        ++cancelled;
        continue;
      }
      CO_ASSERT(n->has_value());
      if (**n == 0) break;
      got.insert(got.end(), want.begin(), want.begin() + static_cast<std::ptrdiff_t>(**n));
    }
    // The length is checked apart from the contents, so a failure shows whether bytes were lost or
    // repeated, or merely wrong.
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }());
  // If no read was ever cancelled, the checks above prove nothing about cancellation, so such a
  // run fails.
  EXPECT_GT(cancelled, 0);
}

// The same for streams and datagrams: an accept or receive cut short by its time limit takes
// nothing, so every stream and datagram reaches a later call.
TEST(Quic, AcceptsAndReceivesCancelledAtAnyMomentLoseNothing) {
  asio::io_context io;
  auto sender = make_endpoint(io);
  ThreadedEndpoint receiver;
  constexpr int kStreams = 60, kDatagrams = 60;
  int cancelled = 0;
  run_for(io, [&]() -> Task<void> {
    auto p = co_await connect_pair(receiver.endpoint, sender);
    asio::co_spawn(io, [&]() -> Task<void> {
      std::mt19937 rng(7);
      for (int i = 0; i < std::max(kStreams, kDatagrams); ++i) {
        if (i < kStreams) {
          auto s = (co_await p.client->open_uni()).value();
          // The index is the stream's whole content and serves as its identity. With 60 streams it
          // fits in one byte.
          const std::uint8_t b = static_cast<std::uint8_t>(i);
          EXPECT_TRUE((co_await s->write_all(std::span(&b, 1))).has_value());
          EXPECT_TRUE(s->finish().has_value());
        }
        if (i < kDatagrams) {
          const std::uint8_t b = static_cast<std::uint8_t>(i);
          EXPECT_TRUE(p.client->send_datagram(std::span(&b, 1)).has_value());
        }
        co_await async::sleep_for(std::chrono::microseconds(rng() % 500));
      }
    }, asio::detached);
    std::set<int> streams, datagrams;
    std::mt19937 rng(11);
    // Ends when 60 different streams have been seen. A stream lost to a cancelled accept would
    // keep the set short and the loop running.
    while (static_cast<int>(streams.size()) < kStreams) {
      auto s = co_await async::with_timeout(p.server->accept_uni(),
                                            std::chrono::microseconds(rng() % 400));
      if (!s) {
        ++cancelled;
        continue;
      }
      CO_ASSERT(s->has_value());
      std::uint8_t b = 0;
      // The three stars go through the time limit's layer, the accept's result and the stream
      // pointer. Only the accept has a time limit; this read may take as long as it needs.
      CO_ASSERT((co_await read_exact(***s, std::span(&b, 1))).value() == 1u);
      // insert gives false for a number already in the set, so a stream handed out twice fails
      // here.
      EXPECT_TRUE(streams.insert(b).second);
    }
    // Datagrams may be lost on the way in principle; on loopback at this rate none are.
    while (static_cast<int>(datagrams.size()) < kDatagrams) {
      auto d = co_await async::with_timeout(p.server->recv_datagram(),
                                            std::chrono::microseconds(rng() % 400));
      if (!d) {
        ++cancelled;
        continue;
      }
      // The first test is for the datagram's own result and guards the size check after it.
      CO_ASSERT(d->has_value() && (*d)->size() == 1);
      EXPECT_TRUE(datagrams.insert((**d)[0]).second);
    }
  }());
  EXPECT_GT(cancelled, 0);
}

// Cancels each kind of waiting call once, a dial, an accept, a read, a stream accept and a
// datagram receive, then checks that the open connection and both endpoints still work.
TEST(Quic, CancelledOperationsLeaveOtherConnectionsAlone) {
  asio::io_context io;
  auto a = make_endpoint(io);
  auto b = make_endpoint(io);
  // A bound socket that never answers: a dial to it can only be cancelled or time out.
  auto silent = bind_loopback(io);
  run_for(io, [&]() -> Task<void> {
    auto p = co_await connect_pair(a, b);
    EXPECT_FALSE((co_await async::with_timeout(b.connect(silent.local_endpoint(), "tervalon"), 100ms)).has_value());
    EXPECT_FALSE((co_await async::with_timeout(a.accept(), 50ms)).has_value());
    auto bi = (co_await p.client->open_bi()).value();
    EXPECT_TRUE((co_await bi.send->write_all(bytes_of("1"))).has_value());
    auto peer = (co_await p.server->accept_bi()).value();
    std::uint8_t buf[8];
    // Takes the "1" first, so the next read finds the stream empty and has to wait until it is
    // cancelled.
    EXPECT_EQ((co_await peer.recv->read_some(buf)).value(), 1u);
    EXPECT_FALSE((co_await async::with_timeout(peer.recv->read_some(buf), 50ms)).has_value());
    EXPECT_FALSE((co_await async::with_timeout(p.server->accept_uni(), 50ms)).has_value());
    EXPECT_FALSE((co_await async::with_timeout(p.server->recv_datagram(), 50ms)).has_value());
    EXPECT_TRUE((co_await bi.send->write_all(bytes_of("2"))).has_value());
    // The byte must go to this read. A cancelled read that was still registered could have taken
    // it, and this one would wait in vain.
    EXPECT_EQ((co_await peer.recv->read_some(buf)).value(), 1u);
    EXPECT_EQ(buf[0], '2');
    EXPECT_FALSE(p.client->close_cause().has_value());
    // Accepting and dialling still work after the cancellations.
    auto p2 = co_await connect_pair(a, b);
    EXPECT_FALSE(p2.server->close_cause().has_value());
  }());
}

// The hub accepts from x and y and also dials x, all on one socket. The hub and x therefore share
// two connections between the same pair of addresses, and the address alone cannot tell their
// packets apart.
TEST(Quic, OneEndpointAcceptsAndDialsManyAtOnce) {
  asio::io_context io;
  auto hub = make_endpoint(io);
  auto x = make_endpoint(io);
  auto y = make_endpoint(io);
  run_for(io, [&]() -> Task<void> {
    auto in1 = co_await connect_pair(hub, x);
    auto in2 = co_await connect_pair(hub, y);
    auto out1 = co_await connect_pair(x, hub);
    // Sends text on a new stream of one end and returns what the other end receives. text is taken
    // by value, so the coroutine keeps its own copy while it waits.
    auto echo = [](Connection& from, Connection& to, std::string text) -> Task<std::string> {
      auto s = (co_await from.open_uni()).value();
      EXPECT_TRUE((co_await s->write_all(bytes_of(text))).has_value());
      EXPECT_TRUE(s->finish().has_value());
      auto r = (co_await to.accept_uni()).value();
      co_return (co_await read_all(*r)).value();
    };
    // All three run at once with different texts, so data delivered to the wrong connection shows
    // up as a wrong string.
    auto [r1, r2, r3] = co_await (echo(*in1.client, *in1.server, "x->hub") &&
                                  echo(*in2.client, *in2.server, "y->hub") &&
                                  echo(*out1.client, *out1.server, "hub->x"));
    EXPECT_EQ(r1, "x->hub");
    EXPECT_EQ(r2, "y->hub");
    EXPECT_EQ(r3, "hub->x");
  }());
}

// The side that closes and its peer must report the same code but different kinds, and calls on
// the closed connection must fail with that cause.
TEST(Quic, CloseCausesOnBothSides) {
  asio::io_context io;
  auto a = make_endpoint(io);
  auto b = make_endpoint(io);
  run_for(io, [&]() -> Task<void> {
    auto p = co_await connect_pair(a, b);
    // Opened before the close, so the checks below cover a stream that already existed as well as
    // a new one.
    auto bi = (co_await p.client->open_bi()).value();
    p.server->close(3, "Wrong password");
    p.server->close(4, "ignored");  // idempotent
    auto seen = co_await p.client->closed();
    EXPECT_EQ(seen.kind, CloseCause::Kind::PeerClosed);
    EXPECT_EQ(seen.code, 3u);
    EXPECT_EQ(seen.reason, "Wrong password");
    // The closing side knows its cause at once. Code 3 shows that the second close did not replace
    // the first.
    auto local = p.server->close_cause().value();
    EXPECT_EQ(local.kind, CloseCause::Kind::LocalClosed);
    EXPECT_EQ(local.code, 3u);
    auto w = co_await bi.send->write_all(bytes_of("late"));
    CO_ASSERT(!(w.has_value()));
    // The write on the old stream reports why the connection ended, not a generic stream error.
    EXPECT_EQ(w.error().to_string(), "closed by peer (code 3): Wrong password");
    std::uint8_t buf[4];
    EXPECT_FALSE((co_await bi.recv->read_some(buf)).has_value());
    EXPECT_FALSE((co_await p.client->open_uni()).has_value());
  }());
}

TEST(Quic, KeepAliveHoldsAnIdleConnectionAndSilenceTimesOut) {
  asio::io_context io;
  // Shorter than the product's, yet above the pauses of a loop on a busy machine: a stalled loop
  // sends no keep-alives either.
  auto t = std::make_shared<TransportConfig>();
  t->keep_alive = 300ms;
  t->idle_timeout = 3s;
  auto a = make_endpoint(io, t);
  auto b = make_endpoint(io, t);
  // Stands between b and a for the second connection only, so one path can be silenced while the
  // direct one goes on.
  UdpProxy proxy(io, a.local_endpoint());
  run_for(io, [&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto direct = co_await connect_pair(a, b);
    // Both ends stay in named locals for the whole test, because dropping the last handle of a
    // connection closes it.
    auto [s, c] = co_await (a.accept() && b.connect(proxy.address(), "tervalon"));
    auto via_proxy = std::move(c).value();
    // Idle for more than two idle time-outs: keep-alives hold both connections open.
    co_await async::sleep_for(7s);
    EXPECT_FALSE(direct.client->close_cause().has_value());
    EXPECT_FALSE(via_proxy->close_cause().has_value());
    // From here on the proxied connection gets no packets, so its keep-alives go unanswered and
    // the idle time-out of 3 s must end it.
    proxy.drop_everything();
    const auto start = std::chrono::steady_clock::now();
    auto cause = co_await via_proxy->closed();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(cause.kind, CloseCause::Kind::TimedOut);
    EXPECT_EQ(cause.to_string(), "connection timed out");
    // The configured limit, not the product's 20 s.
    EXPECT_LT(took, 10s);
    // The direct connection uses the same two endpoints, so the time-out must have hit only the
    // silent one.
    EXPECT_FALSE(direct.client->close_cause().has_value());
  }());
}

// Letting go of a connection without calling close must still tell the peer, which would otherwise
// find out only through its idle time-out.
TEST(Quic, DroppingEveryHandleClosesWithCodeZero) {
  asio::io_context io;
  auto a = make_endpoint(io);
  auto b = make_endpoint(io);
  run_for(io, [&]() -> Task<void> {
    auto p = co_await connect_pair(a, b);
    p.client.reset();
    auto cause = co_await p.server->closed();
    EXPECT_EQ(cause.kind, CloseCause::Kind::PeerClosed);
    EXPECT_EQ(cause.code, 0u);
  }());
}

}  // namespace
}  // namespace tervalon::transport::testing
