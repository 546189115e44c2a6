/*
 * Drives the rendezvous service through in-memory connections and checks both its replies and how
 * each refused connection ends. The fixture pumps a single io_context by hand, so the service's
 * coroutines advance only while a helper runs it. Most tests connect a device, register it by
 * signing the server's nonce, then alternate send with expect, which takes the next message and
 * checks its type. Rate allowances follow a manual clock that stands still until a test advances
 * it, while the waits in the helpers use real time. A test that needs other options calls start
 * again, which replaces the service but keeps the bindings folder and clock.
 */
#include "service.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "files.h"
#include "tervalon/base/random.h"
#include "tervalon/protocol/rendezvous.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/testing/memory.h"

namespace tervalon::server {
namespace {

namespace rv = protocol::rendezvous;
namespace ip = asio::ip;
namespace fs = std::filesystem;
using transport::testing::run;

// Every construction draws a new Ed25519 key pair, so a second Identity is an impostor. Copying
// one is how a test plays the same device coming back.
struct Identity {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  Identity() { crypto_sign_keypair(pk.data(), sk.data()); }
  rv::Bytes key() const { return {pk.begin(), pk.end()}; }
  // The signed message is the nonce followed directly by the ID's text, with no separator: a
  // 32-byte nonce and "123456789" make 41 bytes. Tests pass a wrong nonce or ID here to get a
  // well-formed signature over the wrong message.
  rv::Bytes sign(const rv::Bytes& nonce, std::string_view id) const {
    rv::Bytes m = nonce;
    m.insert(m.end(), id.begin(), id.end());
    rv::Bytes sig(crypto_sign_BYTES);
    // The length output may be null because a detached signature has a fixed size, which sig
    // already has.
    crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), sk.data());
    return sig;
  }
};

// One simulated device talking to the service over an in-memory connection.
struct Device {
  // The device's end only; the server's end is handed to the service. Destroying a Device drops
  // this end, which some tests use to end the connection.
  std::unique_ptr<transport::testing::MemoryConnection> connection;
  // Unset until connect opens it. A Device from connect_only has no stream, and send and receive
  // dereference its halves unchecked.
  transport::BiStream stream;
  std::string id;
  Identity identity;
};

// The text is taken by value because it is lowercased in place, so that the search ignores case.
bool mentions_credentials(std::string text) {
  // Passing a negative char to tolower is undefined behaviour, so bytes of non-ASCII text go
  // through unsigned char first.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("password") != std::string::npos ||
         text.find("two-factor code") != std::string::npos;
}

// Holds one service together with the bindings, relay and clock it works on, and offers helpers
// that play the devices' side.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { start(ServiceOptions{}); }
  // Connections are closed and the io run for a moment so that pending coroutines can wind down
  // while the service still exists. The service is then destroyed before the relay and bindings it
  // was given, and the folder goes last.
  void TearDown() override {
    service_->close_all("test over");
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this.
    io_.restart();
    io_.run_for(std::chrono::milliseconds(50));
    service_.reset();
    relay_.reset();
    bindings_.reset();
    fs::remove_all(dir_);
  }

  // Replaces a running service. The folder, clock and relay outlive the call, so IDs bound earlier
  // are still bound, while counters kept inside the service start afresh.
  void start(ServiceOptions options, bool with_relay = true) {
    if (service_) {
      service_->close_all("restart");
      io_.restart();
      io_.run_for(std::chrono::milliseconds(20));
    }
    // The service was given a reference to the bindings, so it goes first. The store is closed
    // before the same path is opened again below.
    service_.reset();
    bindings_.reset();
    // Only the first call picks a folder. The random name keeps test processes running side by
    // side apart.
    if (dir_.empty()) {
      dir_ = fs::temp_directory_path() / ("tervalon-service-" + std::to_string(random::u64()));
      ASSERT_TRUE(files::ensure_dir(dir_));
    }
    auto store = BindingStore::open(dir_ / "device-bindings");
    ASSERT_TRUE(store) << store.error().to_string();
    bindings_ = std::move(*store);
    RelayOptions relay_options;
    relay_options.bind_address = ip::address_v4::loopback();
    // The relay is made once and reused. With with_relay false the service gets null, even if an
    // earlier call already made a relay.
    if (with_relay && !relay_)
      relay_ = std::make_unique<Relay>(io_.get_executor(), relay_options, clock_);
    service_ = std::make_unique<Service>(pool_, *bindings_,
                                         with_relay ? relay_.get() : nullptr, clock_, options);
  }

  // `window` bounds what the server may write ahead of the device's reading (a slow device).
  Device connect(std::string id, std::uint16_t port = 40001, std::string address = "198.51.100.7",
                 std::size_t window = 1 << 20) {
    auto d = connect_only(std::move(id), port, std::move(address), window);
    // Running the io here also lets the service start on its side of the connection.
    auto stream = run(io_, d.connection->open_bi());
    EXPECT_TRUE(stream);
    if (stream) d.stream = std::move(*stream);
    return d;
  }

  // The connection alone, before the device opens its stream.
  Device connect_only(std::string id, std::uint16_t port, std::string address,
                      std::size_t window = 1 << 20) {
    transport::testing::ConnectionOptions options;
    options.pipe.window = window;
    options.first_address = ip::udp::endpoint(ip::make_address(address), port);
    auto pair = transport::testing::make_connection_pair(options);
    std::shared_ptr<transport::Connection> server_side = std::move(pair.second);
    // Spawning only queues the coroutine; nothing of serve runs until io_ is next pumped.
    asio::co_spawn(io_, service_->serve(server_side), asio::detached);
    Device d;
    d.connection = std::move(pair.first);
    d.id = std::move(id);
    return d;
  }

  // Returns once the message is written, not once the service has handled it. A failed ASSERT
  // leaves only this helper, so the calling test goes on.
  void send(Device& d, rv::ClientPayload payload) {
    auto s = run(io_, transport::send_msg(*d.stream.send, rv::ClientMessage{std::move(payload)}));
    ASSERT_TRUE(s) << s.error().to_string();
  }

  // The next message for `d`; nothing when its stream ended or nothing came within a minute.
  std::optional<rv::ServerPayload> receive(Device& d) {
    auto r = run(io_, async::with_timeout(transport::recv_msg<rv::ServerMessage>(*d.stream.recv),
                                          std::chrono::minutes(1)));
    // Three nested results are unwrapped, each tested before the next is dereferenced. A timeout,
    // a receive error and an ended stream therefore all look the same to the caller.
    if (!r || !*r || !**r) return std::nullopt;
    return (***r).payload;
  }

  // Consumes the next message whatever its type. On a mismatch the failure is recorded and a
  // default T returned, so the test continues with default fields instead of dereferencing null.
  template <class T>
  T expect(Device& d) {
    auto p = receive(d);
    EXPECT_TRUE(p) << "nothing arrived";
    if (!p) return T{};
    auto* t = std::get_if<T>(&*p);
    EXPECT_TRUE(t) << "got " << rv::debug_text(*p);
    return t ? *t : T{};
  }

  // Registration up to the point where the server has answered the proof.
  std::optional<rv::ServerPayload> try_register(Device& d, const std::string& name = "Mac") {
    // The LAN address and the default name are fixed, and the lookup tests expect to find them
    // again in PeerInfo.
    send(d, rv::Register{d.id, d.identity.key(), {"192.168.1.20:21118"}, name});
    auto challenge = receive(d);
    // Anything other than a challenge is already the server's answer, so an early Error reaches
    // the caller unchanged.
    if (!challenge || !std::holds_alternative<rv::RegisterChallenge>(*challenge)) return challenge;
    auto nonce = std::get<rv::RegisterChallenge>(*challenge).nonce;
    EXPECT_EQ(nonce.size(), 32u);
    send(d, rv::RegisterProof{d.identity.sign(nonce, d.id)});
    return receive(d);
  }

  Device registered(std::string id, std::uint16_t port = 40001) {
    auto d = connect(std::move(id), port);
    auto answer = try_register(d);
    EXPECT_TRUE(answer && std::holds_alternative<rv::Registered>(*answer));
    return d;
  }

  // Runs the io until `done` holds, for a minute at most; whether it held.
  template <class F>
  bool run_until(F done) {
    // Real time is used because clock_ would never reach a deadline on its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running the io.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (io_.stopped()) io_.restart();
      // Out of work: what it waits for comes from the pool.
      if (io_.run_for(std::chrono::milliseconds(5)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Runs the service until it has let go of a connection the test ended; `before` is the count
  // of connections it served until then.
  void until_fewer_than(std::size_t before) {
    // The caller must read the count before ending the connection. Read afterwards, it might
    // already have dropped, and this would wait in vain for a further drop.
    EXPECT_TRUE(run_until([&] { return service_->stats().connections < before; }))
        << service_->stats().connections << " connections left";
  }

  // The server has not closed the connection after the service ran a while: a check that
  // something does not happen, so it runs a fixed time rather than until it does.
  bool still_open(Device& d) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(30));
    return !d.connection->close_cause().has_value();
  }

  // The connection was closed by the server with `code`.
  bool closed_by_server(Device& d, std::uint64_t code) {
    // The result can be ignored: if the wait ran out there is no cause, and the check below yields
    // false.
    run_until([&] { return d.connection->close_cause().has_value(); });
    auto cause = d.connection->close_cause();
    // PeerClosed rules out a close made by the device itself, and the code tells a violation from
    // a replacement.
    return cause && cause->kind == transport::CloseCause::Kind::PeerClosed && cause->code == code;
  }

  // A refusal: an Error with the request id, then the connection ends.
  void expect_refused(Device& d, std::uint64_t request_id, std::string_view words) {
    // The Error must be the next unread message, so a test has to read the replies due before it.
    // The words need only occur somewhere in the message.
    auto error = expect<rv::Error>(d);
    EXPECT_EQ(error.request_id, request_id);
    EXPECT_NE(error.message.find(words), std::string::npos) << error.message;
    EXPECT_TRUE(closed_by_server(d, kCloseViolation));
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  // Shared with the relay and the service. As it moves only through advance, allowances cannot
  // refill by chance on a slow machine.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  fs::path dir_;
  // Declared before the service, as is the relay, so that the service is destroyed first even
  // without TearDown.
  std::unique_ptr<BindingStore> bindings_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, RegistersWithSignedChallengeAndReportsObservedAddress) {
  auto d = connect("123456789", 50123, "203.0.113.9");
  auto answer = try_register(d);
  ASSERT_TRUE(answer);
  auto* reg = std::get_if<rv::Registered>(&*answer);
  ASSERT_TRUE(reg) << rv::debug_text(*answer);
  EXPECT_EQ(reg->public_addr, "203.0.113.9:50123");
  EXPECT_EQ(service_->stats().registered, 1u);
  // Asks the store directly whether the ID is now bound to the key that signed; Same means that it
  // is.
  EXPECT_EQ(bindings_->check("123456789", [&] {
    DeviceKey k;
    std::copy(d.identity.pk.begin(), d.identity.pk.end(), k.begin());
    return k;
  }()), BindingStore::Outcome::Same);
}

// Each case answers a genuine challenge, so the signature is the one thing that can cause the
// refusal.
TEST_F(ServiceTest, RefusesBadProofs) {
  struct Case {
    const char* what;
    std::function<rv::Bytes(const Device&, const rv::Bytes&)> signature;
  };
  const Case cases[] = {
      {"signed by another key", [](const Device& d, const rv::Bytes& n) { return Identity().sign(n, d.id); }},
      {"over another ID", [](const Device& d, const rv::Bytes& n) { return d.identity.sign(n, "987654321"); }},
      {"over another nonce", [](const Device& d, const rv::Bytes&) { return d.identity.sign(rv::Bytes(32, 0), d.id); }},
      {"too short", [](const Device& d, const rv::Bytes& n) { auto s = d.identity.sign(n, d.id); s.pop_back(); return s; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = connect("123456789");
    send(d, rv::Register{d.id, d.identity.key(), {}, "Mac"});
    auto challenge = expect<rv::RegisterChallenge>(d);
    send(d, rv::RegisterProof{c.signature(d, challenge.nonce)});
    // Register and RegisterProof carry no request id, so their refusals are expected with 0.
    expect_refused(d, 0, "identity proof");
  }
  // Four failed proofs for one ID must leave no binding behind; otherwise anyone could claim an ID
  // without holding the key.
  EXPECT_EQ(bindings_->size(), 0u);
  EXPECT_EQ(service_->stats().registered, 0u);
}

TEST_F(ServiceTest, BoundIdRefusesAnotherKeyAlsoAfterRestart) {
  std::size_t served = 0;
  {
    // The first device lives only in this scope. Its end closes the connection but leaves the
    // binding, so the refusal below rests on the stored key and not on a device still online.
    auto first = registered("123456789");
    served = service_->stats().connections;
  }
  until_fewer_than(served);
  auto thief = connect("123456789");
  auto answer = [&] {
    // The new Device has a key of its own. It is expected to be turned away at Register, with no
    // challenge sent first.
    send(thief, rv::Register{thief.id, thief.identity.key(), {}, "Mac"});
    return expect<rv::Error>(thief);
  }();
  EXPECT_NE(answer.message.find("another identity key"), std::string::npos) << answer.message;
  EXPECT_TRUE(closed_by_server(thief, kCloseViolation));

  start(ServiceOptions{});  // a new service over the bindings file, as after a restart
  auto again = connect("123456789");
  send(again, rv::Register{again.id, again.identity.key(), {}, "Mac"});
  expect_refused(again, 0, "another identity key");
}

// Even a proof of the right length is out of order when no Register came before it.
TEST_F(ServiceTest, RequestsBeforeRegistrationAreRefused) {
  std::vector<rv::ClientPayload> early = {
      rv::ConnectRequest{1, "987654321", {}},
      rv::PresenceQuery{2, {"987654321"}},
      rv::RegisterProof{rv::Bytes(64, 1)},
  };
  for (auto& payload : early) {
    SCOPED_TRACE(rv::debug_text(payload));
    auto d = connect("123456789");
    send(d, payload);
    // The refusal carries 0 although the first two payloads have ids 1 and 2: it concerns the
    // broken order, not the single request.
    expect_refused(d, 0, "register first");
  }
}

// Each case spoils one field of an otherwise valid Register, so the expected words point to the
// check that fired. A refusal closes the connection, hence a new one per case.
TEST_F(ServiceTest, RegisterIsValidated) {
  struct Case {
    const char* what;
    std::function<void(rv::Register&)> spoil;
    std::string_view words;
  };
  const Case cases[] = {
      {"ID with spaces", [](rv::Register& r) { r.device_id = "123 456 789"; }, "invalid device ID"},
      {"ID with leading zero", [](rv::Register& r) { r.device_id = "012345678"; }, "invalid device ID"},
      {"short key", [](rv::Register& r) { r.device_key.resize(31); }, "invalid identity key"},
      {"long name", [](rv::Register& r) { r.device_name = std::string(256, 'x'); }, "invalid device name"},
      {"name not UTF-8", [](rv::Register& r) { r.device_name = "\xff"; }, "UTF-8"},
      {"host name as address", [](rv::Register& r) { r.lan_addrs = {"mac.local:21118"}; }, "invalid address"},
      {"many addresses", [](rv::Register& r) { r.lan_addrs.assign(9, "10.0.0.1:1"); }, "too many addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = connect("123456789");
    rv::Register reg{d.id, d.identity.key(), {"10.0.0.2:21118"}, "Mac"};
    c.spoil(reg);
    send(d, reg);
    expect_refused(d, 0, c.words);
  }
}

TEST_F(ServiceTest, OversizedAndMalformedFramesAreRefused) {
  auto big = connect("123456789");
  // The length is big-endian: 0x00010001 is 65,536 + 1. No body follows, so the refusal has to
  // come from the header alone.
  std::vector<std::uint8_t> head = {0, 1, 0, 1};  // 65,537 bytes announced
  ASSERT_TRUE(run(io_, big.stream.send->write_all(head)));
  expect_refused(big, 0, "message too large");

  auto junk = connect("123456789");
  // The frame itself is well formed; its single byte is what cannot be decoded as a message.
  ASSERT_TRUE(run(io_, transport::write_frame(*junk.stream.send, std::vector<std::uint8_t>{0xff})));
  expect_refused(junk, 0, "malformed message");
}

TEST_F(ServiceTest, LookupAnnouncesToTargetFirstWithOneToken) {
  auto host = registered("111111111", 40001);
  auto controller = registered("222222222", 40002);
  // A lookup may write the ID in groups, while Register refuses the same spacing.
  send(controller, rv::ConnectRequest{7, "111 111 111", {"192.168.1.30:21118"}});
  // Only one side's queue is served at a time here, so the order in which the two messages
  // became readable is the order in which they were written.
  auto peer = expect<rv::PeerInfo>(controller);
  auto incoming = expect<rv::IncomingConnection>(host);
  EXPECT_EQ(peer.request_id, 7u);
  EXPECT_EQ(peer.device_name, "Mac");
  EXPECT_EQ(peer.public_addr, "198.51.100.7:40001");
  EXPECT_EQ(peer.lan_addrs, std::vector<std::string>{"192.168.1.20:21118"});
  EXPECT_EQ(incoming.controller_id, "222222222");
  EXPECT_EQ(incoming.public_addr, "198.51.100.7:40002");
  EXPECT_EQ(incoming.lan_addrs, std::vector<std::string>{"192.168.1.30:21118"});
  EXPECT_EQ(peer.token.size(), kRelayTokenSize);
  // Both sides must receive the same token and relay port, or they could not meet in one relay
  // session.
  EXPECT_EQ(peer.token, incoming.token);
  EXPECT_NE(peer.relay_port, 0u);
  EXPECT_EQ(peer.relay_port, incoming.relay_port);

  // Every lookup gets a session of its own.
  send(controller, rv::ConnectRequest{8, "111111111", {}});
  auto second = expect<rv::PeerInfo>(controller);
  EXPECT_NE(second.token, peer.token);
  EXPECT_NE(second.relay_port, peer.relay_port);
  EXPECT_EQ(expect<rv::IncomingConnection>(host).token, second.token);
}

TEST_F(ServiceTest, IncomingIsWrittenBeforePeer) {
  auto host = registered("111111111", 40001);
  auto controller = registered("222222222", 40002);
  send(controller, rv::ConnectRequest{1, "111111111", {}});
  // Run until the controller has its answer; by then the host's announcement must be there.
  auto peer = expect<rv::PeerInfo>(controller);
  // receive would wait up to a minute and so accept a late announcement. A zero timeout accepts
  // only one that is already there.
  auto incoming = run(io_, async::with_timeout(
                               transport::recv_msg<rv::ServerMessage>(*host.stream.recv),
                               std::chrono::milliseconds(0)));
  ASSERT_TRUE(incoming && *incoming && **incoming);
  EXPECT_TRUE(std::holds_alternative<rv::IncomingConnection>(*(***incoming).payload));
}

TEST_F(ServiceTest, FailedLookupsNameNoCredentials) {
  auto controller = registered("222222222");
  send(controller, rv::ConnectRequest{3, "999999999", {}});
  auto unknown = expect<rv::Error>(controller);
  EXPECT_EQ(unknown.request_id, 3u);
  // The ID was asked for without spaces and is expected in the message in groups of three.
  EXPECT_NE(unknown.message.find("999 999 999"), std::string::npos) << unknown.message;
  EXPECT_FALSE(mentions_credentials(unknown.message));
  // Looking up one's own ID fails as well, although that device is online.
  send(controller, rv::ConnectRequest{4, "222222222", {}});
  auto own = expect<rv::Error>(controller);
  EXPECT_EQ(own.request_id, 4u);
  EXPECT_FALSE(mentions_credentials(own.message));
  // Neither ends the connection.
  send(controller, rv::PresenceQuery{5, {"222222222"}});
  EXPECT_EQ(expect<rv::PresenceInfo>(controller).online_ids, std::vector<std::string>{"222222222"});
}

TEST_F(ServiceTest, PresenceKeepsAskedOrderAndForms) {
  auto a = registered("111111111", 40001);
  auto b = registered("333333333", 40003);
  // One device is asked for in two spellings and both come back as written, so the asker can match
  // them to its list. The unknown 444444444 is left out.
  send(a, rv::PresenceQuery{9, {"333-333-333", "444444444", "111111111", "333333333"}});
  auto info = expect<rv::PresenceInfo>(a);
  EXPECT_EQ(info.request_id, 9u);
  EXPECT_EQ(info.online_ids, (std::vector<std::string>{"333-333-333", "111111111", "333333333"}));

  // A connection's end takes its device offline.
  const auto served = service_->stats().connections;
  b.connection->close(0, "bye");
  until_fewer_than(served);
  send(a, rv::PresenceQuery{10, {"333333333"}});
  EXPECT_TRUE(expect<rv::PresenceInfo>(a).online_ids.empty());

  // A single malformed ID ends the connection, unlike an unknown one. Here the refusal does carry
  // the query's id.
  send(a, rv::PresenceQuery{11, {"333333333", "not an id"}});
  expect_refused(a, 11, "invalid device ID");
}

TEST_F(ServiceTest, ReRegistrationReplacesTheOlderConnection) {
  auto old_link = registered("111111111", 40001);
  Device new_link = connect("111111111", 40009);
  // The copied key matches the binding, so this is the same device on a second connection and not
  // a thief.
  new_link.identity = old_link.identity;
  auto answer = try_register(new_link);
  ASSERT_TRUE(answer && std::holds_alternative<rv::Registered>(*answer));
  EXPECT_TRUE(closed_by_server(old_link, kCloseReplaced));

  // The old connection's end did not take the device offline; announcements go to the new one.
  auto controller = registered("222222222", 40002);
  send(controller, rv::ConnectRequest{1, "111111111", {}});
  // Port 40009 belongs to the new connection; 40001 would mean the lookup still found the old one.
  EXPECT_EQ(expect<rv::PeerInfo>(controller).public_addr, "198.51.100.7:40009");
  EXPECT_EQ(expect<rv::IncomingConnection>(new_link).controller_id, "222222222");
}

TEST_F(ServiceTest, LookupsAndPresenceAreRateLimited) {
  ServiceOptions options;
  options.announcement_burst = 1000;  // only the asker's own allowance is under test here
  start(options);
  auto host = registered("111111111", 40001);
  auto controller = registered("222222222", 40002);
  // The bursts are read from the default options, so the loops follow a change of those defaults.
  ServiceOptions defaults;
  for (int i = 1; i <= static_cast<int>(defaults.lookup_burst); ++i) {
    send(controller, rv::ConnectRequest{std::uint64_t(i), "111111111", {}});
    ASSERT_EQ(expect<rv::PeerInfo>(controller).request_id, std::uint64_t(i));
    // Reading the announcement each round keeps the host's queue from filling up and disturbing
    // the count.
    expect<rv::IncomingConnection>(host);
  }
  clock_->advance(std::chrono::seconds(1));  // one more token
  send(controller, rv::ConnectRequest{100, "111111111", {}});
  EXPECT_EQ(expect<rv::PeerInfo>(controller).request_id, 100u);
  expect<rv::IncomingConnection>(host);
  // Past the allowance only the one request is refused; the device stays registered.
  send(controller, rv::ConnectRequest{101, "111111111", {}});
  auto refused = expect<rv::Error>(controller);
  EXPECT_EQ(refused.request_id, 101u);
  EXPECT_NE(refused.message.find("too many lookups"), std::string::npos) << refused.message;
  EXPECT_FALSE(controller.connection->close_cause());
  clock_->advance(std::chrono::seconds(1));
  send(controller, rv::ConnectRequest{102, "111111111", {}});
  EXPECT_EQ(expect<rv::PeerInfo>(controller).request_id, 102u);
  expect<rv::IncomingConnection>(host);

  for (int i = 1; i <= static_cast<int>(defaults.presence_burst); ++i) {
    // A query that names no IDs still uses up allowance.
    send(host, rv::PresenceQuery{std::uint64_t(i), {}});
    ASSERT_EQ(expect<rv::PresenceInfo>(host).request_id, std::uint64_t(i));
  }
  send(host, rv::PresenceQuery{50, {}});
  auto busy = expect<rv::Error>(host);
  EXPECT_EQ(busy.request_id, 50u);
  EXPECT_NE(busy.message.find("too many presence queries"), std::string::npos) << busy.message;
  clock_->advance(std::chrono::seconds(2));
  send(host, rv::PresenceQuery{51, {"222222222"}});
  EXPECT_EQ(expect<rv::PresenceInfo>(host).online_ids, std::vector<std::string>{"222222222"});
  EXPECT_FALSE(host.connection->close_cause());
}

TEST_F(ServiceTest, CrowdLookingUpOneDeviceNeverClosesIt) {
  ServiceOptions options;
  options.max_queued = 16;  // the crowd alone would overflow the target's queue
  // All 41 devices register from one address, so the cap on new IDs must lie above that.
  options.new_ids_per_hour_per_source = 100;
  start(options);
  auto host = registered("111111111", 40001);
  std::vector<Device> crowd;
  // Gives 200000001 to 200000040: nine digits and no leading zero, which Register would refuse.
  for (int i = 0; i < 40; ++i) crowd.push_back(registered(fmt::format("2{:08}", i + 1), 41000 + i));
  // Every asker stays within its own allowance; the host reads nothing meanwhile.
  for (int i = 0; i < 40; ++i) {
    for (int k = 1; k <= 3; ++k) send(crowd[i], rv::ConnectRequest{std::uint64_t(k), host.id, {}});
  }
  int peers = 0;
  int busy = 0;
  for (auto& asker : crowd) {
    for (int k = 1; k <= 3; ++k) {
      // Either answer is acceptable for a single request, so receive is used here; only the totals
      // are fixed.
      auto answer = receive(asker);
      ASSERT_TRUE(answer);
      if (std::holds_alternative<rv::PeerInfo>(*answer)) {
        ++peers;
      } else {
        auto* error = std::get_if<rv::Error>(&*answer);
        ASSERT_TRUE(error) << rv::debug_text(*answer);
        EXPECT_NE(error->message.find("too many connection requests"), std::string::npos);
        EXPECT_FALSE(mentions_credentials(error->message)) << error->message;
        ++busy;
      }
    }
  }
  ServiceOptions defaults;
  // The clock stands still, so exactly the target's burst gets through and the rest of the 120
  // requests are told it is busy.
  EXPECT_EQ(peers, static_cast<int>(defaults.announcement_burst));
  EXPECT_EQ(busy, 120 - peers);
  // Each Peer's announcement really went out, and the host is still registered and reachable.
  for (int i = 0; i < peers; ++i) expect<rv::IncomingConnection>(host);
  EXPECT_FALSE(host.connection->close_cause());
  clock_->advance(std::chrono::seconds(1));
  send(crowd[0], rv::ConnectRequest{9, host.id, {}});
  EXPECT_EQ(expect<rv::PeerInfo>(crowd[0]).request_id, 9u);
  EXPECT_EQ(expect<rv::IncomingConnection>(host).controller_id, crowd[0].id);
}

TEST_F(ServiceTest, AnswersAlreadyDueComeBeforeARefusal) {
  // A slow host: each announcement is written only once it read the one before.
  auto host = connect("111111111", 40001, "198.51.100.7", 128);
  auto answer = try_register(host);
  ASSERT_TRUE(answer && std::holds_alternative<rv::Registered>(*answer));
  auto controller = registered("222222222", 40002);
  // Three lookups and a message not allowed after registration are sent before any answer is read.
  // If the refusal overtook the answers, the expect for PeerInfo would meet an Error.
  for (std::uint64_t k = 1; k <= 3; ++k) send(controller, rv::ConnectRequest{k, host.id, {}});
  send(controller, rv::RegisterProof{rv::Bytes(64, 1)});  // breaks the rules
  for (int k = 1; k <= 3; ++k) expect<rv::IncomingConnection>(host);
  for (std::uint64_t k = 1; k <= 3; ++k) EXPECT_EQ(expect<rv::PeerInfo>(controller).request_id, k);
  expect_refused(controller, 0, "unexpected");
}

TEST_F(ServiceTest, PerSourceCapsOnConnectionsAndNewIds) {
  ServiceOptions options;
  options.max_connections_per_source = 2;
  options.new_ids_per_hour_per_source = 2;
  start(options);
  // Connections: one IPv6 /64 counts as one source; another address has its own allowance.
  auto a1 = connect("111111111", 40001, "2001:db8:1:2::10");
  auto a2 = connect("222222222", 40002, "2001:db8:1:2::20");
  // The last 64 bits differ, but the prefix 2001:db8:1:2 is the same, so this is the source's
  // third connection. It is refused, possibly before a stream opens, hence connect_only.
  auto a3 = connect_only("333333333", 40003, "2001:db8:1:2:ffff::1");
  EXPECT_TRUE(closed_by_server(a3, kCloseViolation));
  auto other = connect("444444444", 40004, "2001:db8:1:3::1");
  EXPECT_TRUE(still_open(other));
  EXPECT_FALSE(a1.connection->close_cause());
  // A connection that ends gives its place back.
  auto served = service_->stats().connections;
  a2.connection->close(0, "bye");
  until_fewer_than(served);
  // With a2 gone, a1 and this one make two again.
  auto a4 = connect("555555555", 40005, "2001:db8:1:2::30");
  EXPECT_TRUE(still_open(a4));

  // New IDs: two per hour from one address; an ID bound already is not new.
  auto first = registered("611111111", 40011);
  auto second = registered("622222222", 40012);
  served = service_->stats().connections;
  // The cap of two connections also holds for this address; without the close, the third device
  // would be refused for that instead of for its new ID.
  second.connection->close(0, "bye");  // within the connection cap from here on
  until_fewer_than(served);
  auto third = connect("633333333", 40013);
  send(third, rv::Register{third.id, third.identity.key(), {}, "Mac"});
  expect_refused(third, 0, "too many new device IDs");
  served = service_->stats().connections;
  first.connection->close(0, "bye");
  until_fewer_than(served);
  auto again = connect(first.id, 40014);
  again.identity = first.identity;
  auto answer = try_register(again);
  EXPECT_TRUE(answer && std::holds_alternative<rv::Registered>(*answer));
  // At two an hour, one new ID is regained every 30 minutes, so 31 suffice for one more.
  clock_->advance(std::chrono::minutes(31));
  auto later = registered("644444444", 40015);
  EXPECT_FALSE(later.connection->close_cause());
}

TEST_F(ServiceTest, CandidatePolicies) {
  struct Case {
    Candidates policy;
    std::string public_addr;
    std::vector<std::string> lan;
  };
  const Case cases[] = {
      // The observed address is passed on as it is; what the device names is filtered.
      {Candidates::All, "127.0.0.1:40001", {"192.168.1.20:21118", "[2001:db8::5]:21118"}},
      {Candidates::Loopback, "127.0.0.1:40001", {"127.0.0.1:21118"}},
      {Candidates::None, "", {}},
  };
  // Bindings outlive each start and every host has a new key, so each round needs fresh IDs:
  // 111111111, then 211111111, then 311111111.
  int round = 0;
  for (const auto& c : cases) {
    ServiceOptions options;
    options.candidates = c.policy;
    start(options);
    ++round;
    auto host = connect(fmt::format("{}11111111", round), 40001, "127.0.0.1");
    // Eight addresses, since nine are refused as too many. Wildcard, multicast and broadcast ones
    // are expected to be dropped under every policy, and loopback is passed on only under
    // Loopback.
    send(host, rv::Register{host.id, host.identity.key(),
                            {"192.168.1.20:21118", "127.0.0.1:21118", "0.0.0.0:21118",
                             "224.0.0.251:5353", "255.255.255.255:9", "[::]:21118", "[ff02::1]:9",
                             "[2001:db8::5]:21118"},
                            "H"});
    auto nonce = expect<rv::RegisterChallenge>(host).nonce;
    send(host, rv::RegisterProof{host.identity.sign(nonce, host.id)});
    expect<rv::Registered>(host);
    auto controller = registered(fmt::format("{}22222222", round), 40002);
    send(controller, rv::ConnectRequest{1, host.id, {}});
    auto peer = expect<rv::PeerInfo>(controller);
    EXPECT_EQ(peer.public_addr, c.public_addr);
    EXPECT_EQ(peer.lan_addrs, c.lan);
    // The relay is offered under each policy; under None it is the only way left to reach the
    // host.
    EXPECT_NE(peer.relay_port, 0u);
  }
}

TEST_F(ServiceTest, WithoutRelayNoPortIsOffered) {
  start(ServiceOptions{}, false);
  auto host = registered("111111111", 40001);
  auto controller = registered("222222222", 40002);
  send(controller, rv::ConnectRequest{1, "111111111", {}});
  auto peer = expect<rv::PeerInfo>(controller);
  // Port 0 tells both sides that there is no relay, and the lookup itself still succeeds.
  EXPECT_EQ(peer.relay_port, 0u);
  EXPECT_EQ(expect<rv::IncomingConnection>(host).relay_port, 0u);
}

TEST_F(ServiceTest, SilentConnectionsAreDroppedAfterTheRegistrationTime) {
  ServiceOptions options;
  // Above a busy machine's delays before the Register arrives; the refusal is waited for.
  options.register_timeout = std::chrono::seconds(3);
  start(options);
  auto d = connect("123456789");
  // A Register alone must not stop the timer; only a finished registration does. The manual clock
  // is not advanced here, so the three seconds pass in real time.
  send(d, rv::Register{d.id, d.identity.key(), {}, "Mac"});
  expect<rv::RegisterChallenge>(d);
  // No proof follows.
  expect_refused(d, 0, "registration took too long");
}

}  // namespace
}  // namespace tervalon::server
