// The rendezvous client against a scripted server on 127.0.0.1: the conversation as the client
// drives it, request numbering per cycle, answers that never come, and registration failures.
#include <future>

#include <gtest/gtest.h>

#include "tervalon/config/config.h"
#include "tervalon/protocol/rendezvous.h"
#include "tervalon/session/rendezvous.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/pinned.h"
#include "tervalon/transport/quic.h"

namespace tervalon::session {
namespace {

using namespace std::chrono_literals;
namespace rz = rendezvous;
namespace rv = protocol::rendezvous;
using asio::ip::udp;
using Kind = rz::ServerStatus::Kind;

constexpr std::string_view kId = "444555666";

// A QUIC endpoint with its own certificate, speaking the rendezvous records from a script.
struct ScriptedServer {
  explicit ScriptedServer(asio::any_io_executor ex) {
    auto identity = transport::make_self_signed_certificate("tervalon-server").value();
    auto config = transport::make_server_config(identity, {std::string(transport::kRendezvousAlpn)},
                                                transport::transport_config())
                      .value();
    // The fingerprint comes from the very certificate the endpoint presents. start_client hands it
    // to the client next to the address, and as each server makes a new certificate, a key kept
    // from another instance would not match.
    key = transport::pinned::fingerprint_text(config->certificate_der());
    // Port 0 lets the system choose a free port, so test processes can run side by side. address()
    // reads the chosen one back from the endpoint.
    udp::socket socket(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    endpoint.emplace(
        transport::Endpoint::create(std::move(socket), config, transport::peer_client_config().value())
            .value());
  }
  ~ScriptedServer() { endpoint->close(); }
  std::string address() const { return rz::socket_address_text(endpoint->local_endpoint()); }

  std::optional<transport::Endpoint> endpoint;
  std::string key;
};

// One accepted device connection.
struct Peer {
  // The Peer owns the connection and lives in the script's coroutine frame, so a script that
  // returns gives up the connection as well. That is why the scripts wait before they end.
  std::unique_ptr<transport::Connection> conn;
  transport::BiStream stream;

  // A failed read, an ended stream and a message without a payload all throw. The exception leaves
  // the script's coroutine and comes out of get() on the future that spawn() returned, which fails
  // the test.
  Task<rv::ClientPayload> next() {
    auto m = co_await transport::recv_msg<rv::ClientMessage>(*stream.recv);
    if (!m || !*m || !(*m)->payload) throw std::runtime_error("client ended the conversation");
    co_return std::move(*(*m)->payload);
  }
  Task<void> send(rv::ServerPayload payload) {
    rv::ServerMessage m;
    m.payload = std::move(payload);
    auto s = co_await transport::send_msg(*stream.send, m);
    if (!s) throw std::runtime_error(s.error().to_string());
  }
};

// The endpoint is taken by value, so the coroutine holds its own copy while it is suspended. The
// client opens the stream and speaks first: accept_bi() completes once the client has used one.
Task<Peer> accept(transport::Endpoint endpoint) {
  auto conn = co_await endpoint.accept();
  if (!conn) throw std::runtime_error(conn.error().to_string());
  auto bi = co_await (*conn)->accept_bi();
  if (!bi) throw std::runtime_error(bi.error().to_string());
  co_return Peer{std::move(*conn), std::move(*bi)};
}

// Takes Register and RegisterProof, checks the proof over the nonce and the device ID, and
// confirms with `public_addr`.
Task<rv::Register> registration(Peer& p, std::string public_addr, bool* proof_ok) {
  // std::get throws if the client opens with some other message, so the order Register,
  // RegisterProof is checked without an EXPECT.
  auto reg = std::get<rv::Register>(co_await p.next());
  rv::Bytes nonce(32, 0x5a);
  rv::ServerPayload challenge = rv::RegisterChallenge{nonce};
  co_await p.send(std::move(challenge));
  auto proof = std::get<rv::RegisterProof>(co_await p.next());
  // The signed message is the nonce followed by the bytes of the device ID: 32 + 9 = 41 bytes for
  // 444555666. The two size checks below must come before the spans, whose fixed lengths allow
  // exactly 32 and 64 bytes.
  rv::Bytes message = nonce;
  message.insert(message.end(), reg.device_id.begin(), reg.device_id.end());
  *proof_ok = reg.device_key.size() == 32 && proof.signature.size() == 64 &&
              config::verify_signature(std::span<const std::uint8_t, 32>(reg.device_key.data(), 32),
                                       message,
                                       std::span<const std::uint8_t, 64>(proof.signature.data(), 64));
  // The confirmation goes out whether or not the proof held. A bad signature shows only in
  // `proof_ok`, which the test reads after the script has ended.
  rv::ServerPayload ok = rv::Registered{std::move(public_addr), 0};
  co_await p.send(std::move(ok));
  co_return reg;
}

class ScriptedRendezvous : public ::testing::Test {
 protected:
  // The client goes first, while its server is still there, then the server closes its endpoint.
  // The short sleep lets the pool work off what that set going, and the join makes sure that no
  // handler runs while the members are destroyed.
  ~ScriptedRendezvous() override {
    client.reset();
    server.reset();
    std::this_thread::sleep_for(50ms);
    io.stop();
    io.join();
  }

  // The result or the exception of the coroutine arrives through the future. The tests block on
  // get() in their own thread, which is not one of the pool's, so both pool threads stay free for
  // client and server.
  template <class T>
  std::future<T> spawn(Task<T> t) {
    return asio::co_spawn(io, std::move(t), asio::use_future);
  }

  // The seed is the same in each run, so the client always registers with the same key. Address
  // and fingerprint are read from the running server, which must therefore exist before this call.
  void start_client(rz::Timing timing, rz::IncomingFn on_incoming = {}) {
    node.emplace(transport::Node::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}).value());
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    client = rz::RendezvousClient::start(
        io.get_executor(), *node, rz::RendezvousConfig{server->address(), server->key, std::string(kId), "box", seed},
        std::move(on_incoming), std::move(timing));
  }

  // Reads status changes until one has the wanted kind, and drops the others for good: a later
  // call does not see them again. It looks at up to 20 changes and waits at most 10 s for each.
  std::optional<rz::ServerStatus> next_status(rz::StatusReceiver& rx, Kind kind) {
    for (int i = 0; i < 20; ++i) {
      auto s = spawn(async::with_timeout(rx.changed(), 10s)).get();
      // The outer result belongs to the time-out and the inner one to the receiver; a failure of
      // either ends the search.
      if (!s || !*s) return std::nullopt;
      if ((*s)->kind == kind) return **s;
    }
    return std::nullopt;
  }

  // The pool is declared first and so destroyed last, after the server, the node and the client
  // that run on it.
  asio::thread_pool io{2};
  std::unique_ptr<ScriptedServer> server = std::make_unique<ScriptedServer>(io.get_executor());
  std::optional<transport::Node> node;
  std::shared_ptr<rz::RendezvousClient> client;
};

TEST_F(ScriptedRendezvous, ConversationAndRequestNumbersPerCycle) {
  rz::Timing timing;
  timing.first_pause = 300ms;
  // Above a busy machine's delays, as the answered lookups must come within it; the unanswered
  // one waits it out.
  timing.lookup = 5s;
  // A promise takes one value, and a second set_value would throw. The script below announces
  // exactly one connection.
  std::promise<rz::IncomingRequest> incoming;
  start_client(timing, [&](rz::IncomingRequest r) { incoming.set_value(std::move(r)); });
  // The receiver is taken before the script runs. Until then nobody answers the registration, so
  // the change to Online cannot slip by unseen.
  auto rx = client->status();

  // First cycle: a lookup answered, a presence query answered, a lookup never answered, an
  // announcement, then the server closes.
  std::vector<std::uint64_t> ids;
  // The script fills these from a pool thread. The test reads them only after first.get(), which
  // orders the two threads; `gave_up` is atomic because both sides use it while the script still
  // runs.
  bool proof_ok = false;
  rv::Register reg;
  std::atomic<bool> gave_up{false};
  // Named, so that its captures outlive the coroutine.
  auto first_script = [&]() -> Task<void> {
    auto p = co_await accept(*server->endpoint);
    reg = co_await registration(p, "198.51.100.4:7000", &proof_ok);
    auto c1 = std::get<rv::ConnectRequest>(co_await p.next());
    ids.push_back(c1.request_id);
    EXPECT_EQ(c1.target_id, "111222333");
    EXPECT_EQ(c1.lan_addrs, reg.lan_addrs);
    // The answer carries a public address, the LAN addresses, the relay token, the relay's port
    // and the name. For the relay there is a port only: the client has to supply the host itself.
    rv::ServerPayload peer = rv::PeerInfo{c1.request_id, "203.0.113.5:21118", {"10.1.1.1:21118"},
                                          {4, 5}, 21117, "far-box"};
    co_await p.send(std::move(peer));
    auto q = std::get<rv::PresenceQuery>(co_await p.next());
    ids.push_back(q.request_id);
    rv::ServerPayload online = rv::PresenceInfo{q.request_id, {"111222333"}};
    co_await p.send(std::move(online));
    auto c2 = std::get<rv::ConnectRequest>(co_await p.next());
    ids.push_back(c2.request_id);
    rv::ServerPayload announce =
        rv::IncomingConnection{"777888999", "203.0.113.8:4444", {"bad", "10.2.2.2:1"}, {9}, 30000};
    co_await p.send(std::move(announce));
    // The answer to the third request comes once the client has given up on it; then the
    // server ends the connection.
    while (!gave_up) co_await async::sleep_for(10ms);
    // This answers a number the client no longer waits for. The offline text checked later names
    // the server's close with code 7, so the stray answer must not have ended the connection
    // before that.
    rv::ServerPayload late = rv::PeerInfo{c2.request_id, "203.0.113.5:1", {}, {}, 0, "late"};
    co_await p.send(std::move(late));
    // A QUIC close does not wait for stream data still under way, so the late answer gets a moment
    // to arrive first.
    co_await async::sleep_for(50ms);
    p.conn->close(7, "test over");
    co_await async::sleep_for(100ms);
  };
  auto first = spawn(first_script());

  ASSERT_EQ(next_status(rx, Kind::Online), rz::ServerStatus::online("198.51.100.4:7000"));
  auto path = spawn(client->request("111222333")).get();
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(path->name, "far-box");
  // The LAN address comes before the public one, though the server sent them the other way round.
  ASSERT_EQ(path->addrs.size(), 2u);
  EXPECT_EQ(rz::socket_address_text(path->addrs[0]), "10.1.1.1:21118");
  EXPECT_EQ(rz::socket_address_text(path->addrs[1]), "203.0.113.5:21118");
  ASSERT_TRUE(path->relay);
  EXPECT_EQ(rz::socket_address_text(path->relay->addr),
            fmt::format("127.0.0.1:{}", 21117));
  EXPECT_EQ(path->relay->token, (std::vector<std::uint8_t>{4, 5}));

  auto who = spawn(client->presence({"111222333", "222333444"})).get();
  ASSERT_TRUE(who);
  EXPECT_EQ(*who, std::vector<std::string>{"111222333"});

  // This blocks for the whole lookup time of 5 s. Only then may `gave_up` be set, or the answer
  // would no longer be late.
  auto unanswered = spawn(client->request("333444555")).get();
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().to_string(), rz::kNoAnswer);
  gave_up = true;

  auto announced = incoming.get_future().get();
  EXPECT_EQ(announced.controller_id, "777888999");
  EXPECT_EQ(announced.path.name, "");
  ASSERT_EQ(announced.path.addrs.size(), 2u);
  EXPECT_EQ(rz::socket_address_text(announced.path.addrs[0]), "10.2.2.2:1");
  ASSERT_TRUE(announced.path.relay);
  EXPECT_EQ(rz::socket_address_text(announced.path.relay->addr), "127.0.0.1:30000");

  // get() also rethrows what the script threw, such as a message out of order.
  first.get();
  EXPECT_TRUE(proof_ok);
  EXPECT_EQ(reg.device_id, kId);
  EXPECT_EQ(reg.device_name, "box");
  // Lookups and presence queries draw from one counter: the first lookup took 1, the presence
  // query 2 and the second lookup 3.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  auto lost = next_status(rx, Kind::Offline);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->text, "lost connection to the server (closed by peer (code 7): test over)");

  // The next cycle numbers its requests from 1 again.
  std::uint64_t again = 0;
  std::atomic<bool> answered{false};
  auto second_script = [&]() -> Task<void> {
    auto p = co_await accept(*server->endpoint);
    co_await registration(p, "198.51.100.4:7001", &proof_ok);
    auto c = std::get<rv::ConnectRequest>(co_await p.next());
    again = c.request_id;
    // An Error with the number of an open request fails that request alone, and its text reaches
    // the caller unchanged.
    rv::ServerPayload no = rv::Error{c.request_id, "The computer 111 222 333 is not online"};
    co_await p.send(std::move(no));
    // The connection stays until the client has read the answer.
    while (!answered) co_await async::sleep_for(10ms);
  };
  auto second = spawn(second_script());
  ASSERT_TRUE(next_status(rx, Kind::Online));
  auto refused = spawn(client->request("111222333")).get();
  answered = true;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "The computer 111 222 333 is not online");
  second.get();
  EXPECT_EQ(again, 1u);
}

TEST_F(ScriptedRendezvous, RegistrationFailuresBecomeTheStatusText) {
  rz::Timing timing;
  timing.first_pause = 200ms;
  timing.max_pause = 200ms;
  start_client(timing);
  auto rx = client->status();

  struct Case {
    std::string name;
    std::function<Task<void>(Peer&)> script;
    std::string want;  // the status text starts with it
  };
  const std::vector<Case> cases = {
      {"refused",
       [](Peer& p) -> Task<void> {
         co_await p.next();
         // No request is open during registration, so the number is 0 and the text becomes the
         // status instead of the answer to a lookup.
         rv::ServerPayload e = rv::Error{0, "device ID 444555666 belongs to another identity key"};
         co_await p.send(std::move(e));
       },
       "device ID 444555666 belongs to another identity key"},
      {"confirmed without a challenge",
       [](Peer& p) -> Task<void> {
         co_await p.next();
         // Registered arrives where RegisterChallenge is due. The client must not take it as
         // success, and the status names the message it got.
         rv::ServerPayload r = rv::Registered{"1.2.3.4:5", 0};
         co_await p.send(std::move(r));
       },
       "unexpected server message Registered"},
      {"stream ended",
       [](Peer& p) -> Task<void> {
         co_await p.next();
         (void)p.stream.send->finish();
         co_return;
       },
       std::string(rz::kServerClosed)},
  };
  // One client runs through all the cases. Each script takes that client's next attempt to
  // connect, so a case also shows that the failure before it did not stop the client from trying
  // again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> seen{false};
    auto script = [&]() -> Task<void> {
      auto p = co_await accept(*server->endpoint);
      co_await c.script(p);
      // The connection stays until the client has taken in what the script sent.
      while (!seen) co_await async::sleep_for(10ms);
    };
    auto done = spawn(script());
    auto offline = next_status(rx, Kind::Offline);
    // Set before the check, so that the script's loop ends whether or not the status came.
    seen = true;
    ASSERT_TRUE(offline);
    EXPECT_TRUE(offline->text.starts_with(c.want)) << offline->text;
    done.get();
  }
}

}  // namespace
}  // namespace tervalon::session
