// The server program over real QUIC on 127.0.0.1: a scripted device side built from the QUIC
// adapter talks to a tervalon-server child process.
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include "server_process.h"
#include "tervalon/base/encoding.h"
#include "tervalon/base/random.h"
#include "tervalon/protocol/rendezvous.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/node.h"
#include "tervalon/transport/pinned.h"
#include "tervalon/transport/quic.h"

namespace tervalon::server {
namespace {

namespace rv = protocol::rendezvous;
namespace fs = std::filesystem;
namespace ip = asio::ip;
using udp = ip::udp;
using namespace std::chrono_literals;

template <class T>
T run_for(asio::io_context& io, Task<T> task, std::chrono::steady_clock::duration limit = 20s) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) error = e;
    else out.emplace(std::move(v));
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("test task did not finish in time");
  return std::move(*out);
}

// A device: a node as the application binds it (one UDP socket for QUIC and raw datagrams),
// dialling the server with the rendezvous client's pinned configuration.
struct Device {
  Device(asio::io_context& io, std::string id)
      : id(std::move(id)),
        node(transport::Node::bind(io.get_executor(), udp::endpoint(ip::make_address("127.0.0.1"), 0))
                 .value()) {
    crypto_sign_keypair(pk.data(), sk.data());
  }
  ~Device() {
    connection.reset();
    node.endpoint().close();
  }

  rv::Bytes key() const { return {pk.begin(), pk.end()}; }
  rv::Bytes sign(const rv::Bytes& nonce) const {
    rv::Bytes m = nonce;
    m.insert(m.end(), id.begin(), id.end());
    rv::Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), sk.data());
    return sig;
  }
  std::string local() const {
    auto e = node.local_addr().value();
    return e.address().to_string() + ":" + std::to_string(e.port());
  }

  Task<Status> dial(const testing::ServerProcess& server) {
    auto config = transport::pinned::pinned_client_config(server.key());
    if (!config) co_return fail(config.error());
    auto c = co_await node.endpoint().connect(server.address(),
                                              std::string(transport::kRendezvousServerName), *config);
    if (!c) co_return fail(c.error());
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
    auto m = co_await async::with_timeout(transport::recv_msg<rv::ServerMessage>(*stream.recv), 5s);
    if (!m || !*m || !**m) co_return std::nullopt;
    co_return (***m).payload;
  }
  // The whole registration; the answer to the proof (Registered or Error).
  Task<std::optional<rv::ServerPayload>> register_at(const testing::ServerProcess& server) {
    auto d = co_await dial(server);
    EXPECT_TRUE(d) << d.error().to_string();
    if (!d) co_return std::nullopt;
    // Payloads are built outside co_await expressions: g++ 12 miscompiles braced temporaries there.
    rv::Register reg;
    reg.device_id = id;
    reg.device_key = key();
    reg.lan_addrs.push_back(local());
    reg.device_name = "device " + id;
    rv::ClientMessage m1{std::move(reg)};
    co_await send(m1);
    auto challenge = co_await receive();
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
rv::ClientMessage lookup(std::uint64_t request, std::string target, std::vector<std::string> lan) {
  return {rv::ConnectRequest{request, std::move(target), std::move(lan)}};
}
rv::ClientMessage register_payload(const std::string& id, rv::Bytes key) {
  return {rv::Register{id, std::move(key), {}, "x"}};
}
rv::ClientMessage proof(rv::Bytes signature) { return {rv::RegisterProof{std::move(signature)}}; }

template <class T>
T as(const std::optional<rv::ServerPayload>& p) {
  EXPECT_TRUE(p && std::holds_alternative<T>(*p)) << (p ? rv::debug_text(*p) : "nothing");
  return p && std::holds_alternative<T>(*p) ? std::get<T>(*p) : T{};
}

class ServerLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = fs::temp_directory_path() / ("tervalon-server-" + std::to_string(random::u64()));
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(state_);
  }
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--state-dir", state_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = testing::ServerProcess::start(TERVALON_SERVER_PROGRAM, args);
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
  EXPECT_EQ(registered.public_addr, d.local());

  // Another key text: the handshake is refused.
  Device wrong(io_, "987654321");
  auto other = std::string(server_->key());
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto config = transport::pinned::pinned_client_config(other).value();
  auto dialled = run_for(io_, [&]() -> Task<std::string> {
    auto c = co_await wrong.node.endpoint().connect(server_->address(), "tervalon-server", config);
    co_return c ? std::string() : c.error().to_string();
  }());
  EXPECT_NE(dialled.find(transport::pinned::kServerKeyMismatch), std::string::npos) << dialled;
}

TEST_F(ServerLoopback, RefusalsArriveBeforeTheConnectionCloses) {
  start();
  Device early(io_, "123456789");
  auto error = run_for(io_, [&]() -> Task<std::optional<rv::ServerPayload>> {
    auto dialled = co_await early.dial(*server_);
    EXPECT_TRUE(dialled);
    std::vector<std::string> ids = {"123456789"};
    auto query = presence(4, ids);
    co_await early.send(query);
    co_return co_await early.receive();
  }());
  EXPECT_NE(as<rv::Error>(error).message.find("register first"), std::string::npos);
  auto cause = run_for(io_, early.connection->closed());
  EXPECT_EQ(cause.kind, transport::CloseCause::Kind::PeerClosed);
  EXPECT_EQ(cause.code, 1u);

  Device forger(io_, "123456789");
  auto refused = run_for(io_, [&]() -> Task<std::optional<rv::ServerPayload>> {
    auto dialled = co_await forger.dial(*server_);
    EXPECT_TRUE(dialled);
    auto reg = register_payload(forger.id, forger.key());
    co_await forger.send(reg);
    auto challenge = co_await forger.receive();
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
      auto request = lookup(1, "111 111 111", lan);
      co_await c->send(request);
      auto in = as<rv::IncomingConnection>(co_await host.receive());
      auto p = as<rv::PeerInfo>(co_await c->receive());
      co_return std::pair(p, in);
    }());
    EXPECT_EQ(incoming.controller_id, c->id);
    EXPECT_EQ(peer.token, incoming.token);
    EXPECT_EQ(peer.relay_port, incoming.relay_port);
    EXPECT_TRUE(peer.public_addr.empty());
    EXPECT_TRUE(peer.lan_addrs.empty());
    EXPECT_TRUE(incoming.lan_addrs.empty());
    ASSERT_NE(peer.relay_port, 0u);

    auto relay = udp::endpoint(ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(peer.relay_port));
    auto message = "hello from " + c->id;
    auto [at_host, at_controller, host_remote] = run_for(io_, [&]() -> Task<std::tuple<std::string, std::string, udp::endpoint>> {
      // What the host's preparation and the controller's connect_any do: the host binds at once
      // (it heard first); the controller finds no candidates, binds and dials the relay.
      std::optional<transport::Relay> host_side = transport::Relay{relay, incoming.token};
      std::optional<transport::Relay> controller_side = transport::Relay{relay, peer.token};
      std::vector<udp::endpoint> no_candidates;
      co_await host.node.relay_bind(host_side);
      auto connected = co_await c->node.connect_any(no_candidates, controller_side);
      auto accepted = co_await host.node.endpoint().accept();
      bool both = connected && connected->relayed && accepted;
      EXPECT_TRUE(both);
      if (!both) co_return std::tuple(std::string(), std::string(), udp::endpoint());
      auto& dial = connected->connection;
      auto out = co_await dial->open_bi();
      co_await transport::write_frame(*out->send, encoding::as_bytes(message));
      auto in = co_await (*accepted)->accept_bi();
      auto got = co_await transport::read_frame(*in->recv);
      co_await transport::write_frame(*in->send, encoding::as_bytes("back"));
      auto back = co_await transport::read_frame(*out->recv);
      auto text = [](auto& r) {
        return r && *r ? std::string((*r)->begin(), (*r)->end()) : std::string();
      };
      auto remote = (*accepted)->remote_address();
      dial->close(0, "bye");
      co_return std::tuple(text(got), text(back), remote);
    }());
    EXPECT_EQ(at_host, message);
    EXPECT_EQ(at_controller, "back");
    EXPECT_EQ(host_remote.port(), peer.relay_port);  // the host sees the relay, not the controller
    ports.push_back(static_cast<std::uint16_t>(peer.relay_port));
  }
  EXPECT_NE(ports[0], ports[1]);
}

TEST_F(ServerLoopback, RestartKeepsKeyAndBindings) {
  start();
  std::string key = server_->key();
  Device owner(io_, "123456789");
  as<rv::Registered>(run_for(io_, owner.register_at(*server_)));
  EXPECT_EQ(WEXITSTATUS(server_->stop()), 0);

  start();
  EXPECT_EQ(server_->key(), key);
  Device thief(io_, "123456789");
  auto refused = as<rv::Error>(run_for(io_, thief.register_at(*server_)));
  EXPECT_NE(refused.message.find("another identity key"), std::string::npos) << refused.message;

  Device again(io_, "123456789");
  again.pk = owner.pk;
  again.sk = owner.sk;
  as<rv::Registered>(run_for(io_, again.register_at(*server_)));

  // --print-key names the same certificate.
  std::string command = std::string(TERVALON_SERVER_PROGRAM) + " --print-key --state-dir " + state_.string();
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  ::pclose(p);
  EXPECT_EQ(std::string(line), key + "\n");
}

}  // namespace
}  // namespace tervalon::server
