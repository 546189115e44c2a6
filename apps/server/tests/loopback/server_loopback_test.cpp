// The server program over real QUIC on 127.0.0.1: a scripted device side built from the QUIC
// adapter talks to a tervalon-server child process.
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include "relay.h"
#include "server_process.h"
#include "tervalon/base/encoding.h"
#include "tervalon/base/random.h"
#include "tervalon/protocol/rendezvous.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/node.h"
#include "tervalon/transport/pinned.h"
#include "tervalon/transport/quic.h"
#include "tervalon/transport/testing/initial.h"

namespace tervalon::server {
namespace {

namespace rv = protocol::rendezvous;
namespace fs = std::filesystem;
namespace ip = asio::ip;
using udp = ip::udp;
using namespace std::chrono_literals;

// Drives the context on the calling thread until the task is done, then hands back its value or
// rethrows its exception. Running into the limit throws as well, so a hang fails the test instead
// of blocking it.
template <class T>
T run_for(asio::io_context& io, Task<T> task, std::chrono::steady_clock::duration limit = 60s) {
  // Still empty after the run means that the limit passed first.
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) error = e;
    else out.emplace(std::move(v));
    // Open connections and sockets can leave work pending, so without the stop the call could last
    // until the limit even though the task is done.
    io.stop();
  });
  // The stop() of an earlier call leaves the context stopped, and run_for would then return at
  // once without running anything.
  io.restart();
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("test task did not finish in time");
  return std::move(*out);
}

// A device: a node as the application binds it (one UDP socket for QUIC and raw datagrams),
// dialling the server with the rendezvous client's pinned configuration.
struct Device {
  // Each device gets a random key pair, so two devices made with the same ID are different
  // identities until one's keys are copied to the other. Port 0 lets the system pick, and local()
  // tells which port it was.
  Device(asio::io_context& io, std::string id)
      : id(std::move(id)),
        node(transport::Node::bind(io.get_executor(), udp::endpoint(ip::make_address("127.0.0.1"), 0))
                 .value()) {
    crypto_sign_keypair(pk.data(), sk.data());
  }
  // The connection is dropped while the endpoint that carries it is still open.
  ~Device() {
    connection.reset();
    node.endpoint().close();
  }

  rv::Bytes key() const { return {pk.begin(), pk.end()}; }
  // Signs the nonce followed by the ID, so a signature made for one ID does not fit another.
  rv::Bytes sign(const rv::Bytes& nonce) const {
    rv::Bytes m = nonce;
    m.insert(m.end(), id.begin(), id.end());
    rv::Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), sk.data());
    return sig;
  }
  // Joins address and port without brackets, which suits the IPv4 loopback address that the node
  // is bound to.
  std::string local() const {
    auto e = node.local_addr().value();
    return e.address().to_string() + ":" + std::to_string(e.port());
  }

  // Connects with the server's key pinned and opens the one stream for the conversation, but sends
  // nothing. Tests that misbehave before or during registration start from here and use send() and
  // receive() themselves.
  Task<Status> dial(const testing::ServerProcess& server) {
    auto config = transport::pinned::pinned_client_config(server.key());
    if (!config) co_return fail(config.error());
    auto c = co_await node.endpoint().connect(server.address(),
                                              std::string(transport::kRendezvousServerName), *config);
    if (!c) co_return fail(c.error());
    // Stored before the stream is opened, so a caller can still wait on closed() when open_bi
    // fails.
    connection = std::move(*c);
    auto s = co_await connection->open_bi();
    if (!s) co_return fail(s.error());
    stream = std::move(*s);
    co_return Status{};
  }
  // Takes a named message: g++ 12 destroys some temporaries of a co_await expression twice.
  Task<Status> send(const rv::ClientMessage& message) {
    co_return co_await transport::send_msg(*stream.send, message);
  }
  // The next server message, nothing at the end of the stream.
  Task<std::optional<rv::ServerPayload>> receive() {
    auto m = co_await async::with_timeout(transport::recv_msg<rv::ServerMessage>(*stream.recv), 60s);
    // From the outside in: the time limit, a failed read, and the end of the stream. All three
    // look the same to the caller, so a test that cares why must look at the connection's close
    // cause.
    if (!m || !*m || !**m) co_return std::nullopt;
    co_return (***m).payload;
  }
  // The whole registration; the answer to the proof (Registered or Error).
  Task<std::optional<rv::ServerPayload>> register_at(const testing::ServerProcess& server) {
    // Dials anew on every call, replacing the device's connection and stream.
    auto d = co_await dial(server);
    EXPECT_TRUE(d) << d.error().to_string();
    if (!d) co_return std::nullopt;
    // Payloads are built outside co_await expressions: g++ 12 miscompiles braced temporaries there.
    rv::Register reg;
    reg.device_id = id;
    reg.device_key = key();
    // This is a loopback address, which the server does not pass on to others; the case on
    // unusable addresses relies on that.
    reg.lan_addrs.push_back(local());
    reg.device_name = "device " + id;
    rv::ClientMessage m1{std::move(reg)};
    co_await send(m1);
    auto challenge = co_await receive();
    // An answer other than a challenge, such as an Error, goes to the caller unchanged, so a
    // refusal at this step is seen just like one after the proof.
    if (!challenge || !std::holds_alternative<rv::RegisterChallenge>(*challenge)) co_return challenge;
    rv::RegisterProof proof;
    proof.signature = sign(std::get<rv::RegisterChallenge>(*challenge).nonce);
    rv::ClientMessage m2{std::move(proof)};
    co_await send(m2);
    co_return co_await receive();
  }
  std::string id;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  transport::Node node;
  std::unique_ptr<transport::Connection> connection;
  transport::BiStream stream;
};

// Builders for payloads: g++ 12 miscompiles braced aggregates inside coroutines.
rv::ClientMessage presence(std::uint64_t request, std::vector<std::string> ids) {
  return {rv::PresenceQuery{request, std::move(ids)}};
}
// `lan` holds the asker's own addresses, meant for the target's announcement. `target` goes out as
// given, so tests can send spaced or invalid IDs.
rv::ClientMessage lookup(std::uint64_t request, std::string target, std::vector<std::string> lan) {
  return {rv::ConnectRequest{request, std::move(target), std::move(lan)}};
}
// Registers without LAN addresses, for tests that drive the steps by hand.
rv::ClientMessage register_payload(const std::string& id, rv::Bytes key) {
  return {rv::Register{id, std::move(key), {}, "x"}};
}
rv::ClientMessage proof(rv::Bytes signature) { return {rv::RegisterProof{std::move(signature)}}; }

// Unpacks the expected kind of message and doubles as an assertion, which is why many callers drop
// the result. On a mismatch it records a failure that shows what came instead, then returns a
// default T so that the test goes on.
template <class T>
T as(const std::optional<rv::ServerPayload>& p) {
  EXPECT_TRUE(p && std::holds_alternative<T>(*p)) << (p ? rv::debug_text(*p) : "nothing");
  return p && std::holds_alternative<T>(*p) ? std::get<T>(*p) : T{};
}

// Holds the context that the devices run on and one server process with its state directory. The
// server is not started in SetUp, because tests choose their own arguments and some start it more
// than once.
class ServerLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chooses a random name without creating the directory, so tests running at the same time do
    // not share state.
    state_ = fs::temp_directory_path() / ("tervalon-server-" + std::to_string(random::u64()));
  }
  void TearDown() override {
    // The process has to be gone before its directory is removed, or it could still be writing
    // there.
    server_.reset();
    fs::remove_all(state_);
  }
  // Keeps state_ between calls, so a second start() sees the key and bindings of the first unless
  // the test removes the directory. Listening on port 0 avoids clashes; the port in use comes from
  // server_->address().
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--state-dir", state_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = testing::ServerProcess::start(TERVALON_SERVER_PROGRAM, args);
    // ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(s) << s.error().to_string();
    server_ = std::move(*s);
  }

  asio::io_context io_;
  fs::path state_;
  std::unique_ptr<testing::ServerProcess> server_;
};

TEST_F(ServerLoopback, PrintsA43CharacterKeyThatPinsItsCertificate) {
  start();
  EXPECT_EQ(server_->key().size(), 43u);
  Device d(io_, "123456789");
  auto answer = run_for(io_, d.register_at(*server_));
  auto registered = as<rv::Registered>(answer);
  // Nothing translates addresses on loopback, so the address the server saw must be the one the
  // device is bound to.
  EXPECT_EQ(registered.public_addr, d.local());

  // Another key text: the handshake is refused.
  Device wrong(io_, "987654321");
  auto other = std::string(server_->key());
  // Swaps one letter for another so that the text still parses as a key: the value() below must
  // succeed, and the refusal must come from the handshake.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto config = transport::pinned::pinned_client_config(other).value();
  auto dialled = run_for(io_, [&]() -> Task<std::string> {
    auto c = co_await wrong.node.endpoint().connect(server_->address(), "tervalon-server", config);
    // Success becomes an empty string, so a connection that should not exist fails the search
    // below.
    co_return c ? std::string() : c.error().to_string();
  }());
  EXPECT_NE(dialled.find(transport::pinned::kServerKeyMismatch), std::string::npos) << dialled;
}

// One datagram, sent after the Retry round trip with no sign-in: a ClientHello without QUIC
// transport parameters is refused with missing_extension, and the server goes on serving.
TEST_F(ServerLoopback, HelloWithoutTransportParametersIsRefusedAndServerStaysUp) {
  start();
  udp::socket raw(io_, udp::endpoint(ip::make_address("127.0.0.1"), 0));
  transport::testing::InitialClient client;
  const auto reply = client.exchange(
      raw, server_->address(), client.client_hello(std::string(transport::kRendezvousAlpn), false));
  EXPECT_TRUE(reply.retry);
  // QUIC reports a TLS alert as 0x100 plus the alert's number, so missing_extension, 109, arrives
  // as 365.
  EXPECT_EQ(reply.close_code, std::optional<std::uint64_t>(0x100 + 109));
  // The refusal comes with no handshake data from the server.
  EXPECT_TRUE(reply.crypto.empty());

  // A normal registration shows that the same process still serves, and the clean exit status then
  // rules out a crash or a death by signal.
  Device d(io_, "123456789");
  as<rv::Registered>(run_for(io_, d.register_at(*server_)));
  const int status = server_->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ServerLoopback, RefusalsArriveBeforeTheConnectionCloses) {
  start();
  Device early(io_, "123456789");
  auto error = run_for(io_, [&]() -> Task<std::optional<rv::ServerPayload>> {
    auto dialled = co_await early.dial(*server_);
    EXPECT_TRUE(dialled);
    // A well-formed query for a valid ID, so being unregistered is the only thing wrong with it.
    std::vector<std::string> ids = {"123456789"};
    auto query = presence(4, ids);
    co_await early.send(query);
    co_return co_await early.receive();
  }());
  // The Error is read from the stream before the close cause is looked at: the refusal must get
  // through although the server closes right behind it.
  EXPECT_NE(as<rv::Error>(error).message.find("register first"), std::string::npos);
  auto cause = run_for(io_, early.connection->closed());
  EXPECT_EQ(cause.kind, transport::CloseCause::Kind::PeerClosed);
  // The code is kCloseViolation.
  EXPECT_EQ(cause.code, 1u);

  // Can reuse the ID because the device before it never got as far as sending a registration.
  Device forger(io_, "123456789");
  auto refused = run_for(io_, [&]() -> Task<std::optional<rv::ServerPayload>> {
    auto dialled = co_await forger.dial(*server_);
    EXPECT_TRUE(dialled);
    auto reg = register_payload(forger.id, forger.key());
    co_await forger.send(reg);
    auto challenge = co_await forger.receive();
    // 64 bytes is the size of a real signature, so it is the verification that has to refuse this
    // and not a length check.
    auto bad = proof(rv::Bytes(64, 7));
    co_await forger.send(bad);
    co_return co_await forger.receive();
  }());
  EXPECT_NE(as<rv::Error>(refused).message.find("identity proof"), std::string::npos);
}

// Two controllers reach one host through the relay at once (no direct candidates are offered):
// each lookup gets its own port, the host hears of each controller before the controller gets
// its answer, and QUIC runs end to end through the relay in both directions.
TEST_F(ServerLoopback, RelayedSessionsToOneHost) {
  // With no candidates, the lookup answers carry no addresses and the relay is the one way to
  // reach the host.
  start({"--candidates", "none"});
  Device host(io_, "111111111");
  std::vector<std::unique_ptr<Device>> controllers;
  controllers.push_back(std::make_unique<Device>(io_, "222222222"));
  controllers.push_back(std::make_unique<Device>(io_, "333333333"));
  as<rv::Registered>(run_for(io_, host.register_at(*server_)));
  for (auto& c : controllers) as<rv::Registered>(run_for(io_, c->register_at(*server_)));

  std::vector<std::uint16_t> ports;
  for (auto& c : controllers) {
    auto [peer, incoming] = run_for(io_, [&]() -> Task<std::pair<rv::PeerInfo, rv::IncomingConnection>> {
      std::vector<std::string> lan = {c->local()};
      // The spaces are deliberate: the server has to reduce the text to 111111111 to find the
      // host.
      auto request = lookup(1, "111 111 111", lan);
      co_await c->send(request);
      auto in = as<rv::IncomingConnection>(co_await host.receive());
      auto p = as<rv::PeerInfo>(co_await c->receive());
      co_return std::pair(p, in);
    }());
    EXPECT_EQ(incoming.controller_id, c->id);
    // Both ends present this token to the relay, so a difference would leave them unable to meet
    // on the port they share.
    EXPECT_EQ(peer.token, incoming.token);
    EXPECT_EQ(peer.relay_port, incoming.relay_port);
    EXPECT_TRUE(peer.public_addr.empty());
    EXPECT_TRUE(peer.lan_addrs.empty());
    EXPECT_TRUE(incoming.lan_addrs.empty());
    // Port 0 would mean that no relay was given, and nothing below could work.
    ASSERT_NE(peer.relay_port, 0u);

    auto relay = udp::endpoint(ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(peer.relay_port));
    auto message = "hello from " + c->id;
    auto [at_host, at_controller, host_remote] = run_for(io_, [&]() -> Task<std::tuple<std::string, std::string, udp::endpoint>> {
      // What the host's preparation and the controller's connect_any do: the host binds at once
      // (it heard first); the controller finds no candidates, binds and dials the relay.
      std::optional<transport::Relay> host_side = transport::Relay{relay, incoming.token};
      std::optional<transport::Relay> controller_side = transport::Relay{relay, peer.token};
      std::vector<udp::endpoint> no_candidates;
      // The relay drops datagrams until both ends are bound, so the host binds before the
      // controller dials.
      co_await host.node.relay_bind(host_side);
      auto connected = co_await c->node.connect_any(no_candidates, controller_side);
      auto accepted = co_await host.node.endpoint().accept();
      // `relayed` is part of the check so that a direct path between two loopback sockets cannot
      // pass for a relayed one.
      bool both = connected && connected->relayed && accepted;
      EXPECT_TRUE(both);
      // ASSERT macros use a plain return, which a coroutine cannot contain, so the failure is
      // recorded above and the task leaves by hand.
      if (!both) co_return std::tuple(std::string(), std::string(), udp::endpoint());
      auto& dial = connected->connection;
      auto out = co_await dial->open_bi();
      co_await transport::write_frame(*out->send, encoding::as_bytes(message));
      auto in = co_await (*accepted)->accept_bi();
      auto got = co_await transport::read_frame(*in->recv);
      co_await transport::write_frame(*in->send, encoding::as_bytes("back"));
      auto back = co_await transport::read_frame(*out->recv);
      // A failed read or an ended stream becomes an empty string, which then fails the comparison
      // with the expected text.
      auto text = [](auto& r) {
        return r && *r ? std::string((*r)->begin(), (*r)->end()) : std::string();
      };
      // Taken while the connection is still open; the close waits until both frames have been
      // read.
      auto remote = (*accepted)->remote_address();
      dial->close(0, "bye");
      co_return std::tuple(text(got), text(back), remote);
    }());
    EXPECT_EQ(at_host, message);
    EXPECT_EQ(at_controller, "back");
    EXPECT_EQ(host_remote.port(), peer.relay_port);  // the host sees the relay, not the controller
    // Kept for the last check: two lookups of the same host must not be given the same port.
    ports.push_back(static_cast<std::uint16_t>(peer.relay_port));
  }
  EXPECT_NE(ports[0], ports[1]);
}

TEST_F(ServerLoopback, RestartKeepsKeyAndBindings) {
  start();
  // A copy, because the process object it comes from is replaced by the restart.
  std::string key = server_->key();
  Device owner(io_, "123456789");
  as<rv::Registered>(run_for(io_, owner.register_at(*server_)));
  // Waits for a clean exit, so what the second process finds on disk is what an orderly shutdown
  // leaves behind.
  EXPECT_EQ(WEXITSTATUS(server_->stop()), 0);

  start();
  EXPECT_EQ(server_->key(), key);
  // Same ID but newly generated keys, so this must be refused by the binding that the owner's
  // registration left on disk.
  Device thief(io_, "123456789");
  auto refused = as<rv::Error>(run_for(io_, thief.register_at(*server_)));
  EXPECT_NE(refused.message.find("another identity key"), std::string::npos) << refused.message;

  Device again(io_, "123456789");
  // Both halves are copied: the public key has to match the stored binding and the secret key has
  // to sign the challenge.
  again.pk = owner.pk;
  again.sk = owner.sk;
  as<rv::Registered>(run_for(io_, again.register_at(*server_)));

  // --print-key names the same certificate.
  std::string command = std::string(TERVALON_SERVER_PROGRAM) + " --print-key --state-dir " + state_.string();
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  // fgets keeps the newline, hence the "\n" in the comparison below. The 43 characters, the
  // newline and the terminator fit easily in the buffer.
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  ::pclose(p);
  EXPECT_EQ(std::string(line), key + "\n");
}


// Every limit against abuse, each on a server of its own started with that limit set: what the
// one who goes too far gets, and that nobody else is harmed.
TEST_F(ServerLoopback, AbuseLimits) {
  // Leaves out LAN addresses, which play no part in the cases that use it.
  auto lookup_of = [](std::uint64_t request, std::string target) {
    std::vector<std::string> lan;
    return lookup(request, std::move(target), lan);
  };
  // The next message that is not an announcement of another's lookup.
  auto answer = [&](Device& d) {
    // Devices here can be asker and target at once, so announcements may arrive ahead of the
    // message a test waits for. The end of the stream is returned as nothing, which also ends the
    // loop.
    return run_for(io_, [&]() -> Task<std::optional<rv::ServerPayload>> {
      for (;;) {
        auto m = co_await d.receive();
        if (!m || !std::holds_alternative<rv::IncomingConnection>(*m)) co_return m;
      }
    }());
  };
  auto send = [&](Device& d, rv::ClientMessage m) {
    EXPECT_TRUE(run_for(io_, d.send(m)));
  };
  // Asks for the device's own presence: an answer shows that the connection works, and the ID in
  // it that the device is still registered. Number 900 keeps clear of the request numbers the
  // cases use.
  auto still_served = [&](Device& d) {
    send(d, presence(900, {d.id}));
    auto p = as<rv::PresenceInfo>(answer(d));
    EXPECT_EQ(p.request_id, 900u);
    EXPECT_EQ(p.online_ids, std::vector<std::string>{d.id});
  };
  // Registers one after another and stops short of nothing: a refusal is recorded and the next
  // device still gets its turn.
  auto register_all = [&](std::vector<std::unique_ptr<Device>>& devices) {
    for (auto& d : devices) as<rv::Registered>(run_for(io_, d->register_at(*server_)));
  };
  // Makes devices with consecutive IDs without registering them: devices(40, 200000001) covers
  // 200000001 to 200000040. `first` must have nine digits, since std::to_string does not pad.
  auto devices = [&](std::size_t n, std::uint64_t first) {
    std::vector<std::unique_ptr<Device>> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(std::make_unique<Device>(io_, std::to_string(first + i)));
    return out;
  };

  // `args` configure the server that the loop at the end starts, and `run` is called once that
  // server is up.
  struct Case {
    const char* limit;
    std::vector<std::string> args;
    std::function<void()> run;
  };
  // The lambdas are only stored here. They capture by reference and use whichever server_ is
  // current when they run.
  const std::vector<Case> cases = {
      {"forty requesters against one target",
       {"--new-ids-per-hour", "100", "--announcement-burst", "5", "--announcements-per-second",
        "0.01"},
       [&] {
         // A burst of 5 with 0.01 per second refilled gives one more announcement after 100
         // seconds, so 5 of the 40 lookups pass and 35 are refused. The 41 IDs are all new and
         // come from one address, hence the raised ID limit.
         auto target = devices(1, 100000001);
         auto crowd = devices(40, 200000001);
         register_all(target);
         register_all(crowd);
         // Everything is sent before any answer is read, so the lookups arrive as a crowd.
         for (auto& d : crowd) send(*d, lookup_of(1, "100000001"));
         int answered = 0, refused = 0;
         for (auto& d : crowd) {
           auto m = answer(*d);
           ASSERT_TRUE(m);
           if (std::holds_alternative<rv::PeerInfo>(*m)) {
             ++answered;
           } else {
             auto text = as<rv::Error>(m).message;
             EXPECT_NE(text.find("receiving too many connection requests"), std::string::npos);
             for (auto* word : {"password", "two-factor code"})
               EXPECT_EQ(text.find(word), std::string::npos) << text;
             ++refused;
           }
         }
         EXPECT_EQ(answered, 5);
         EXPECT_EQ(refused, 35);
         // Each answered lookup was announced; the target stays registered and reachable.
         for (int i = 0; i < 5; ++i)
           as<rv::IncomingConnection>(run_for(io_, target[0]->receive()));
         still_served(*target[0]);
         // Someone else asks about the target here, which shows that it is also still online for
         // others.
         send(*crowd[0], presence(2, {"100000001"}));
         EXPECT_EQ(as<rv::PresenceInfo>(answer(*crowd[0])).online_ids.size(), 1u);
       }},
      {"lookups per connection: one request refused, answers due before a refusal",
       {"--announcement-burst", "100"},
       [&] {
         // A connection starts with 20 lookups and regains one per second, so of 21 sent back to
         // back the last finds none left. The raised announcement burst keeps the target's own
         // limit, 10 by default, from refusing first.
         auto pair = devices(2, 300000001);
         register_all(pair);
         auto& asker = *pair[1];
         for (std::uint64_t r = 1; r <= 21; ++r) send(asker, lookup_of(r, "300000001"));
         // Answers come as they are ready (a Peer once its announcement is out), so by request.
         std::map<std::uint64_t, rv::ServerPayload> answers;
         for (int i = 0; i < 21; ++i) {
           auto m = answer(asker);
           ASSERT_TRUE(m);
           // Payload kinds without a request_id count as 0, a number that no lookup here uses.
           auto id = std::visit([](const auto& p) -> std::uint64_t {
             if constexpr (requires { p.request_id; }) return p.request_id;
             return 0;
           }, *m);
           answers.emplace(id, *m);
         }
         for (std::uint64_t r = 1; r <= 20; ++r) as<rv::PeerInfo>(answers[r]);
         EXPECT_NE(as<rv::Error>(answers[21]).message.find("too many lookups"), std::string::npos);
         still_served(asker);  // the asker stays registered
         // A violation ends the connection, but only after the answers it was owed.
         auto later = devices(1, 300000003);
         register_all(later);
         for (std::uint64_t r = 1; r <= 3; ++r) send(*later[0], lookup_of(r, "300000001"));
         // "12" is too short for a device ID, and sending one is a violation, not just a refused
         // request. It follows three valid lookups directly, so their answers are still owed when
         // the server meets it.
         send(*later[0], lookup_of(4, "12"));
         for (std::uint64_t r = 1; r <= 3; ++r) EXPECT_EQ(as<rv::PeerInfo>(answer(*later[0])).request_id, r);
         auto error = as<rv::Error>(answer(*later[0]));
         EXPECT_EQ(error.request_id, 4u);
         EXPECT_NE(error.message.find("invalid device ID"), std::string::npos);
         auto cause = run_for(io_, later[0]->connection->closed());
         EXPECT_EQ(cause.code, 1u);
         // The target of those lookups must not suffer from the asker's violation.
         still_served(*pair[0]);
       }},
      {"new device IDs per source address",
       {"--new-ids-per-hour", "2"},
       [&] {
         // These two registrations use up the whole allowance for new IDs.
         auto first = devices(2, 400000001);
         register_all(first);
         Device third(io_, "400000003");
         auto refused = as<rv::Error>(run_for(io_, third.register_at(*server_)));
         EXPECT_NE(refused.message.find("too many new device IDs"), std::string::npos);
         // An ID bound before comes back whenever it likes.
         Device again(io_, "400000001");
         // With the first device's keys this is a known binding and not a new ID, so the spent
         // allowance does not matter.
         again.pk = first[0]->pk;
         again.sk = first[0]->sk;
         as<rv::Registered>(run_for(io_, again.register_at(*server_)));
       }},
      {"connections per source address",
       {"--max-connections-per-address", "2"},
       [&] {
         auto held = devices(2, 500000001);
         register_all(held);
         Device extra(io_, "500000003");
         // The result is ignored because the server may close before the stream is open. dial()
         // has stored the connection by then, so its close cause can still be awaited.
         run_for(io_, extra.dial(*server_));
         auto cause = run_for(io_, extra.connection->closed());
         EXPECT_EQ(cause.code, 1u);
         // This refusal travels as the reason of the close and not as an Error message on the
         // stream.
         EXPECT_NE(cause.reason.find("too many connections"), std::string::npos) << cause.reason;
         for (auto& d : held) still_served(*d);
       }},
      {"relay sessions per source address",
       {"--candidates", "none", "--relay-sessions-per-address", "2"},
       [&] {
         auto pair = devices(2, 600000001);
         register_all(pair);
         // Both ends sit behind the same address, and the sessions of the earlier lookups still
         // count when the third arrives.
         for (std::uint64_t r = 1; r <= 3; ++r) {
           send(*pair[1], lookup_of(r, "600000001"));
           auto peer = as<rv::PeerInfo>(answer(*pair[1]));
           // The third lookup is still answered, only without a relay.
           EXPECT_EQ(peer.relay_port != 0, r <= 2) << r;
         }
       }},
      {"bytes per relay session",
       {"--candidates", "none", "--relay-bytes-per-second", "100000"},
       [&] {
         auto pair = devices(2, 700000001);
         register_all(pair);
         send(*pair[1], lookup_of(1, "700000001"));
         auto peer = as<rv::PeerInfo>(answer(*pair[1]));
         ASSERT_NE(peer.relay_port, 0u);
         udp::endpoint relay(ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(peer.relay_port));
         // Plain sockets take the place of the two devices, so QUIC's own pacing and
         // retransmission do not blur the count.
         udp::socket a(io_, udp::endpoint(ip::make_address("127.0.0.1"), 0));
         udp::socket b(io_, udp::endpoint(ip::make_address("127.0.0.1"), 0));
         // Lets drain() stop when nothing is waiting instead of blocking.
         b.non_blocking(true);
         // A bind datagram is the fixed prefix followed by the session's token. Both sockets send
         // the same bytes, and the relay tells the ends apart by where they come from.
         rv::Bytes bind = peer.token;
         bind.insert(bind.begin(), kRelayBindPrefix.begin(), kRelayBindPrefix.end());
         std::size_t got = 0;
         // Counts datagrams, not bytes; the limits below are therefore in units of 1000-byte
         // datagrams.
         auto drain = [&] {
           std::array<std::uint8_t, 2048> buffer;
           boost::system::error_code ec;
           while (b.receive(asio::buffer(buffer), 0, ec), !ec) ++got;
         };
         // The relay drops what comes before both ends are bound: bind until a first byte passes.
         const std::array<std::uint8_t, 1> probe{1};
         // Binds and probes are repeated because a datagram may be lost or overtaken. Each round
         // waits up to about 100 ms for a probe to come through, and the whole attempt gives up
         // after a minute.
         for (const auto end = std::chrono::steady_clock::now() + 1min;
              got == 0 && std::chrono::steady_clock::now() < end;) {
           a.send_to(asio::buffer(bind), relay);
           b.send_to(asio::buffer(bind), relay);
           a.send_to(asio::buffer(probe), relay);
           for (int i = 0; i < 100 && got == 0; ++i) {
             std::this_thread::sleep_for(1ms);
             drain();
           }
         }
         ASSERT_GT(got, 0u) << "the relay never joined the two ends";
         // Probes that have arrived must not count towards the measured traffic.
         got = 0;
         // 200 kB at once against a burst of 65,536 bytes and 100,000 per second.
         std::vector<std::uint8_t> datagram(1000, 7);
         // Taken before the first datagram, because the relay's allowance refills while the
         // sending is still going on.
         const auto sending = std::chrono::steady_clock::now();
         for (int i = 0; i < 200; ++i) {
           a.send_to(asio::buffer(datagram), relay);
           // Short pauses with a drain keep the receiving socket's buffer from filling up, which
           // would lose datagrams that the relay had let through.
           if (i % 20 == 19) {
             std::this_thread::sleep_for(1ms);
             drain();
           }
         }
         // Waits for the lower bound instead of a fixed time, so a slow machine just takes longer.
         for (const auto end = std::chrono::steady_clock::now() + 1min;
              got < 50 && std::chrono::steady_clock::now() < end;) {
           std::this_thread::sleep_for(1ms);
           drain();
         }
         // What the relay still had in hand, then nothing more.
         std::this_thread::sleep_for(200ms);
         drain();
         EXPECT_GE(got, 50u);
         // The burst, and no more than the rate refilled meanwhile: a busy machine that holds
         // up the sender or the relay stretches the time the datagrams take to pass.
         const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sending).count();
         // 65,536 bytes are 65 whole datagrams and 100,000 bytes per second are 100 more each
         // second, with 10 to spare. Half a second gives 65 + 50 + 10 = 125, well under the 200
         // sent.
         EXPECT_LE(static_cast<double>(got), 65 + 100 * seconds + 10) << seconds << " s";
       }},
      {"addresses no peer could use",
       {},
       [&] {
         auto pair = devices(2, 800000001);
         register_all(pair);
         // Unspecified, multicast, broadcast and loopback addresses of both families, then two
         // ordinary ones. Those last two must come through unchanged and in the same order.
         std::vector<std::string> lan = {"0.0.0.0:5", "224.0.0.251:5353", "255.255.255.255:9",
                                         "127.0.0.1:7", "[::]:5", "[ff02::1]:5", "192.0.2.10:7",
                                         "[2001:db8::1]:9"};
         send(*pair[1], lookup(1, "800000001", lan));
         // Uses receive() directly, since answer() would skip the very announcement that is
         // checked here.
         auto incoming = as<rv::IncomingConnection>(run_for(io_, pair[0]->receive()));
         EXPECT_EQ(incoming.lan_addrs, (std::vector<std::string>{"192.0.2.10:7", "[2001:db8::1]:9"}));
         // The target registered with its loopback address: not passed on either.
         auto peer = as<rv::PeerInfo>(answer(*pair[1]));
         EXPECT_TRUE(peer.lan_addrs.empty());
       }},
  };
  // Each case gets a new process and an empty state directory, so no bindings or used-up limits
  // carry over. The process is stopped first because it still uses that directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    server_.reset();
    fs::remove_all(state_);
    start(c.args);
    c.run();
  }
}

// A server with four event loops: the kernel spreads the devices' connections over them (two
// dozen devices leave none of the four without some), and whatever crosses from one loop to
// another (lookups, announcements, a registration that replaces an older one, the limits per
// target and per source) behaves as on one loop.
TEST_F(ServerLoopback, DevicesSpreadOverEventLoops) {
  // Registers each device before making the next one, so all are online when a case goes on.
  auto make = [&](std::size_t n, std::uint64_t first) {
    std::vector<std::unique_ptr<Device>> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::make_unique<Device>(io_, std::to_string(first + i)));
      as<rv::Registered>(run_for(io_, out.back()->register_at(*server_)));
    }
    return out;
  };
  auto send = [&](Device& d, rv::ClientMessage m) { EXPECT_TRUE(run_for(io_, d.send(m))); };
  // Unlike answer() in the test above, this hands out announcements too, so cases must expect them
  // in their place.
  auto receive = [&](Device& d) { return run_for(io_, d.receive(), 60s); };
  auto no_lan = [](std::uint64_t request, std::string target) {
    return lookup(request, std::move(target), {});
  };

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"every device looks up the next one", {"--new-ids-per-hour", "100"}, [&] {
         // 24 new IDs from one address exceed the default of 20 per hour, hence the raised limit.
         auto all = make(24, 110000001);
         for (std::size_t i = 0; i < all.size(); ++i)
           send(*all[i], no_lan(7, all[(i + 1) % all.size()]->id));
         // Each device gets its own answer and the announcement of the one before it, in either
         // order; the two ends of every lookup hold the same relay token.
         std::map<std::string, rv::PeerInfo> peers;
         std::map<std::string, rv::IncomingConnection> incoming;
         for (auto& d : all) {
           // Two messages per device, in either order: whatever is not the answer must be the
           // announcement, or as<> records a failure.
           for (int k = 0; k < 2; ++k) {
             auto m = receive(*d);
             ASSERT_TRUE(m);
             if (auto* p = std::get_if<rv::PeerInfo>(&*m)) peers[d->id] = *p;
             else incoming[d->id] = as<rv::IncomingConnection>(m);
           }
         }
         for (std::size_t i = 0; i < all.size(); ++i) {
           const auto& asker = *all[i];
           const auto& target = *all[(i + 1) % all.size()];
           SCOPED_TRACE(asker.id);
           // Checked before the lookups below, because operator[] would quietly add empty entries
           // for missing devices.
           ASSERT_TRUE(peers.contains(asker.id) && incoming.contains(target.id));
           EXPECT_EQ(peers[asker.id].request_id, 7u);
           // The name comes from the target's registration, so it shows that the answer describes
           // the right device even when that is served by another loop.
           EXPECT_EQ(peers[asker.id].device_name, "device " + target.id);
           EXPECT_EQ(incoming[target.id].controller_id, asker.id);
           EXPECT_EQ(incoming[target.id].token, peers[asker.id].token);
           EXPECT_FALSE(peers[asker.id].token.empty());
         }
       }},
      {"one target's allowance holds across loops",
       {"--new-ids-per-hour", "100", "--announcement-burst", "3", "--announcements-per-second", "0.01"},
       [&] {
         // The count tells one shared allowance from one per loop: shared, 3 of the 16 lookups
         // pass and 13 are refused, while four separate allowances of 3 could let through as many
         // as 12.
         auto target = make(1, 120000001);
         auto crowd = make(16, 130000001);
         for (auto& d : crowd) send(*d, no_lan(1, target[0]->id));
         int answered = 0, refused = 0;
         for (auto& d : crowd) {
           auto m = receive(*d);
           ASSERT_TRUE(m);
           if (std::holds_alternative<rv::PeerInfo>(*m)) {
             ++answered;
           } else {
             EXPECT_NE(as<rv::Error>(m).message.find("receiving too many connection requests"),
                       std::string::npos);
             ++refused;
           }
         }
         EXPECT_EQ(answered, 3);
         EXPECT_EQ(refused, 13);
         // The announcements are taken off the stream first, so that the presence answer is the
         // next message.
         for (int i = 0; i < 3; ++i) as<rv::IncomingConnection>(receive(*target[0]));
         send(*target[0], presence(2, {target[0]->id}));
         EXPECT_EQ(as<rv::PresenceInfo>(receive(*target[0])).online_ids.size(), 1u);
       }},
      {"registering again closes the older connection, wherever it is", {}, [&] {
         auto first = make(1, 140000001);
         // Registered before the replacements start, so these are connections that must find the
         // newest one later.
         auto lookers = make(4, 150000001);
         // More connections of the same device: each replaces the one before it.
         std::vector<std::unique_ptr<Device>> again;
         for (int i = 0; i < 4; ++i) {
           again.push_back(std::make_unique<Device>(io_, first[0]->id));
           // The same keys make this the same device coming back; with its own keys it would be
           // refused instead of replacing the older connection.
           again.back()->pk = first[0]->pk;
           again.back()->sk = first[0]->sk;
           as<rv::Registered>(run_for(io_, again.back()->register_at(*server_)));
           // The connection to be closed is the one registered just before: the original in the
           // first round, the previous replacement afterwards.
           auto& older = i == 0 ? *first[0] : *again[i - 1];
           auto cause = run_for(io_, older.connection->closed(), 60s);
           // The code is kCloseReplaced, which lets a device tell this from being closed for a
           // violation.
           EXPECT_EQ(cause.code, 2u);
         }
         // The newest is the one others reach.
         for (auto& d : lookers) {
           send(*d, no_lan(3, first[0]->id));
           EXPECT_EQ(as<rv::PeerInfo>(receive(*d)).request_id, 3u);
           // The announcement has to reach the last device registered, which shows that no loop
           // still holds an older connection for the ID.
           EXPECT_EQ(as<rv::IncomingConnection>(receive(*again.back())).controller_id, d->id);
         }
       }},
      {"connections per source count across loops", {"--max-connections-per-address", "3"}, [&] {
         // Three connections fill the limit, whichever loops they landed on, so the fourth must be
         // turned away.
         auto held = make(3, 160000001);
         Device extra(io_, "160000004");
         run_for(io_, extra.dial(*server_));
         auto cause = run_for(io_, extra.connection->closed(), 60s);
         EXPECT_EQ(cause.code, 1u);
         EXPECT_NE(cause.reason.find("too many connections"), std::string::npos) << cause.reason;
         // Once one leaves, a newcomer gets its place.
         held[0]->connection->close(0, "bye");
         std::optional<rv::ServerPayload> registered;
         // The server learns of the close a little later, and until then newcomers are still
         // refused, so this tries again until one is registered or a minute has passed.
         for (auto until = std::chrono::steady_clock::now() + 60s;
              std::chrono::steady_clock::now() < until;) {
           Device late(io_, "160000005");
           registered = run_for(io_, late.register_at(*server_));
           if (registered && std::holds_alternative<rv::Registered>(*registered)) break;
         }
         // Checked after the loop, so running out of time shows up as a failure with the last
         // answer in it.
         as<rv::Registered>(registered);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.reset();
    fs::remove_all(state_);
    // The cases are const, so the thread count that they all share is added to a copy.
    auto args = c.args;
    args.insert(args.end(), {"--threads", "4"});
    start(args);
    c.run();
  }
}

}  // namespace
}  // namespace tervalon::server
