// The rendezvous client, the host's preparation for announced controllers and connecting by ID,
// against the real tervalon-server program on 127.0.0.1, which every test starts and stops.
#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <sodium.h>

#include "server_process.h"
#include "tervalon/base/encoding.h"
#include "tervalon/base/random.h"
#include "tervalon/config/config.h"
#include "tervalon/session/connect_id.h"
#include "tervalon/session/controller.h"
#include "tervalon/session/host.h"
#include "tervalon/session/host_incoming.h"
#include "tervalon/session/rendezvous.h"
#include "tervalon/transport/node.h"
#include "tervalon/transport/pinned.h"

namespace tervalon::session {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rz = rendezvous;
namespace ctl = controller;
using Kind = rz::ServerStatus::Kind;

// The password that the host accepts; the controllers sign in with it unless a test puts a wrong
// one in its place.
constexpr std::string_view kPassword = "pass2345";
constexpr std::string_view kHostId = "111222333";

// Each call draws fresh random bytes, so clients started in one test register with different keys.
std::array<std::uint8_t, 32> random_seed() {
  std::array<std::uint8_t, 32> s;
  randombytes_buf(s.data(), s.size());
  return s;
}

// Derives the public half from the seed. The host's greeting carries this key while its rendezvous
// client gets the seed itself, so both must come from the same host_seed.
std::vector<std::uint8_t> public_key(const std::array<std::uint8_t, 32>& seed) {
  const auto pk = config::SigningKey(std::span<const std::uint8_t, 32>(seed)).public_key();
  return {pk.begin(), pk.end()};
}

// Short pauses and limits so that the tests follow the rhythm without waiting for it.
rz::Timing fast_timing() {
  // Fields not set here keep their defaults. With pauses that double up to the maximum, a client
  // waits 50, 100, 200, 400 and again 400 ms between its attempts.
  rz::Timing t;
  t.first_pause = 50ms;
  t.max_pause = 400ms;
  t.handshake = 3s;
  t.lookup = 5s;
  t.presence = 3s;
  return t;
}

// Owns everything a test starts: the thread pools, the server process, the host and the clients.
// The test body runs on its own thread and blocks on futures, while the clients and the host run
// on the io pool.
class RendezvousServer : public ::testing::Test {
 protected:
  RendezvousServer() {
    // The random suffix keeps tests that run side by side out of each other's folders.
    state = fs::temp_directory_path() / fmt::format("tervalon-rz-{}", random::u64());
    fs::create_directories(state / "downloads");
    fs::create_directories(state / "recordings");
  }
  ~RendezvousServer() override {
    // Clients and host go before the server and while the io threads still run, so that their
    // tasks can wind down. The incoming callback of the host's client also uses this fixture,
    // which is another reason to drop it before the members go.
    clients.clear();
    host_handle.reset();
    server.reset();
    // Gives tasks that were just told to end a moment to do so; after io.stop() the pool runs no
    // more handlers.
    std::this_thread::sleep_for(50ms);
    io.stop();
    io.join();
    // With an error code remove_all reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(state, ec);
  }

  // Port 0 lets the system choose a free port, and the server's address then tells which one. The
  // state folder stays the same for the whole test, so a second call in one test restarts the
  // server with the identity it had. Extra arguments go after the fixed ones.
  void start_server(std::vector<std::string> extra = {}, std::string listen = "127.0.0.1:0") {
    std::vector<std::string> args = {"--listen", listen, "--state-dir", (state / "server").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = server::testing::ServerProcess::start(TERVALON_SERVER_PROGRAM, args);
    ASSERT_TRUE(s) << s.error().to_string();
    server = std::move(*s);
  }

  // Reads the port anew at each call, so it follows the server that is running now.
  std::string server_text() const {
    return fmt::format("127.0.0.1:{}", server->address().port());
  }

  // Runs the coroutine on the io pool and blocks the caller until it ends; get() also rethrows
  // what the coroutine threw. Call it from the test's thread, since a pool thread waiting here
  // would be lost to the very work it waits for.
  template <class T>
  T wait(Task<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  // Port 0 gives each node a port of its own, so host and controllers can share the loopback
  // address.
  transport::Node bind_node() {
    auto node = transport::Node::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(node) << node.error().to_string();
    return std::move(*node);
  }

  // Starts a client and keeps a second reference to it in `clients`, so it lives until teardown
  // even when the test drops its pointer. A test that wants a client to end earlier must start it
  // without this helper.
  std::shared_ptr<rz::RendezvousClient> client(transport::Node node, std::string id,
                                               std::array<std::uint8_t, 32> seed,
                                               rz::IncomingFn on_incoming = {},
                                               rz::Timing timing = fast_timing(),
                                               std::optional<std::string> key = {}) {
    // The argument of value_or is evaluated even when `key` is given, so the server must have been
    // started before any call.
    rz::RendezvousConfig c{server_text(), key.value_or(server->key()), std::move(id),
                           "box", seed};
    auto cl = rz::RendezvousClient::start(io.get_executor(), std::move(node), std::move(c),
                                          std::move(on_incoming), std::move(timing));
    clients.push_back(cl);
    return cl;
  }

  // Waits until the status satisfies `pred`; gives the last state seen.
  template <class Pred>
  std::optional<rz::ServerStatus> status_until(rz::StatusReceiver& rx, Pred pred,
                                               std::chrono::milliseconds limit = 15s) {
    // The state already reached counts too; waiting only for a change would hang on a client that
    // came online before the call.
    auto now = rx.current();
    if (pred(now)) return now;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The remaining time is worked out again for each wait, so a run of changes that do not
      // satisfy `pred` cannot stretch the total beyond `limit`.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto next = wait(async::with_timeout(rx.changed(), left));
      // The outer value is missing on a time-out, the inner one when the client's task has ended;
      // neither can bring the wanted state any more.
      if (!next || !*next) return std::nullopt;
      if (pred(**next)) return **next;
    }
    return std::nullopt;
  }
  std::optional<rz::ServerStatus> online(rz::StatusReceiver& rx) {
    return status_until(rx, [](const rz::ServerStatus& s) { return s.kind == Kind::Online; });
  }

  // A host that lets the announced controllers' connections in and signs them in.
  void start_host(transport::Node node) {
    // The node is copied into the options, and the caller goes on using its own copy for the
    // rendezvous client. Both stand for one socket, which is why the server sees the host's own
    // address.
    host::HostOptions o{node};
    o.hello = session::hello(std::string(kHostId), "host-box", public_key(host_seed));
    // Only the first of the three passwords is set, so a sign-in can succeed with kPassword alone.
    o.passwords = [] {
      return transport::auth::HostPasswords{std::string(kPassword), std::nullopt, std::nullopt};
    };
    o.download_dir = state / "downloads";
    o.on_event = [](host::HostEvent) {};
    o.test_pattern = pipeline::TestPatternSize{160, 120};
    // Must be the same object that the preparations write to in host_side(); otherwise the host
    // could not tell which controller stands behind a relayed connection.
    o.relayed = relayed;
    // Keeps wrong guesses cheap: the five in the lock-out test cost about 100 ms of pauses in all.
    o.timing.failure_pause = 20ms;
    o.runtime = Runtime{io.get_executor(), &blocking};
    auto h = host::start_host(std::move(o));
    ASSERT_TRUE(h) << h.error().to_string();
    host_handle = std::move(*h);
  }

  // The host's side as the bridge wires it: its node, its client, and its preparations.
  std::shared_ptr<rz::RendezvousClient> host_side() {
    // The host listens before its client registers, so a controller announced right after
    // registration already finds it ready.
    auto node = bind_node();
    start_host(node);
    auto preparations = std::make_shared<host::Preparations>(io.get_executor());
    preparations->note_relayed_in(relayed);
    // Runs for each controller the server announces. It holds the node and the preparations by
    // value, which keeps them alive as long as the client, but it holds the fixture by plain
    // pointer.
    return client(node, std::string(kHostId), host_seed,
                  [node, preparations, this](rz::IncomingRequest r) {
                    ++announcements;
                    host::prepare_incoming(node, r, preparations);
                  });
  }

  // The ID given here is only what the controller claims in its greeting. The ID registered at the
  // server belongs to the client, and the two may differ, which the lock-out test makes use of.
  ctl::SignIn sign_in(std::string id) {
    ctl::SignIn s;
    s.hello = session::hello(std::move(id), "controller-box", std::vector<std::uint8_t>(32, 2));
    s.password = std::string(kPassword);
    return s;
  }
  ctl::Options options() {
    ctl::Options o;
    o.runtime = Runtime{io.get_executor(), &blocking};
    o.download_dir = state / "downloads";
    o.recordings_dir = state / "recordings";
    return o;
  }

  // A controller device registered at the server; connects to the host by ID.
  struct Controller {
    // The same node that the client registered with; connect_id gets both, so they have to stay
    // together.
    transport::Node node;
    std::shared_ptr<rz::RendezvousClient> client;
    std::string id;
  };
  // Returns after the client has come online, so the caller can look up the host at once. The ID
  // is copied into the client first and moved into the result last.
  Controller controller_side(std::string id) {
    auto node = bind_node();
    auto cl = client(node, id, random_seed());
    auto rx = cl->status();
    EXPECT_TRUE(online(rx));
    return {node, cl, std::move(id)};
  }
  // Connects with the controller's own ID and the right password. `stages` may be null; otherwise
  // it must outlive the attempt, because the callback writes through the plain pointer.
  Result<ctl::Started> connect(const Controller& c, std::vector<std::uint8_t>* stages = nullptr) {
    // Shared rather than a local captured by value, because a mutex cannot be copied along with
    // the callback. It guards the vector against calls from different pool threads.
    auto mu = std::make_shared<std::mutex>();
    ctl::ProgressFn progress = [stages, mu](std::uint8_t s) {
      std::lock_guard lock(*mu);
      if (stages) stages->push_back(s);
    };
    return wait(ctl::connect_id(c.node, c.client, std::string(kHostId), sign_in(c.id), progress,
                                options()));
  }

  // Declared first and therefore destroyed last, after the members whose tasks run on these pools.
  asio::thread_pool io{3};
  asio::thread_pool blocking{2};
  fs::path state;
  std::unique_ptr<server::testing::ServerProcess> server;
  // One seed for the whole test, so the key in the host's greeting matches the one its client
  // registers with.
  std::array<std::uint8_t, 32> host_seed = random_seed();
  std::shared_ptr<host::HostHandle> host_handle;
  // Where the host tells relayed controllers apart, as the bridge wires it.
  std::shared_ptr<host::RelayedSources> relayed = std::make_shared<host::RelayedSources>();
  std::vector<std::shared_ptr<rz::RendezvousClient>> clients;
  // Atomic, since the io threads count up while the test's thread reads.
  std::atomic<int> announcements{0};
};

TEST_F(RendezvousServer, BothRegisterAndTheControllerConnectsByIdDirectly) {
  start_server({"--candidates", "loopback"});
  auto host_client = host_side();
  auto host_rx = host_client->status();
  auto host_status = online(host_rx);
  ASSERT_TRUE(host_status);
  // The server reports the address it sees, which is the node's own on loopback.
  EXPECT_EQ(host_status->text, rz::socket_address_text(host_handle->local_addr()));

  auto c = controller_side("444555666");
  // The second ID was never registered. The answer holds just those of the asked IDs that are
  // online, so one of the two comes back.
  auto online_ids = wait(c.client->presence({std::string(kHostId), "987654321"}));
  ASSERT_TRUE(online_ids);
  EXPECT_EQ(*online_ids, std::vector<std::string>{std::string(kHostId)});

  std::vector<std::uint8_t> stages;
  auto started = connect(c, &stages);
  ASSERT_TRUE(started) << started.error().to_string();
  // Equality with the host's own address shows that the session really runs without the relay, not
  // merely that it works.
  EXPECT_EQ(started->session->route(), ctl::Route::direct(host_handle->local_addr()));
  EXPECT_EQ(started->session->peer().device_id, kHostId);
  EXPECT_EQ(stages, (std::vector<std::uint8_t>{0, 1, 2}));  // the host asks nobody
  // The presence query announces nobody; the single connection attempt leads to exactly one
  // announcement.
  EXPECT_EQ(announcements.load(), 1);
  wait(started->session->close());
}

TEST_F(RendezvousServer, WithoutDirectCandidatesTheConnectionGoesThroughTheRelay) {
  start_server({"--candidates", "none"});
  auto host_client = host_side();
  auto host_rx = host_client->status();
  ASSERT_TRUE(online(host_rx));
  auto c = controller_side("444555666");

  // Asks for the path alone first, to show that the server offers no direct address at all. The
  // connection below then makes its own request.
  auto path = wait(c.client->request(std::string(kHostId)));
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_TRUE(path->addrs.empty());
  ASSERT_TRUE(path->relay);
  // Only the IP address is compared; the relay's port is left open.
  EXPECT_EQ(path->relay->addr.address(), server->address().address());

  auto started = connect(c);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(started->session->route().relayed());
  EXPECT_EQ(started->session->route().addr.address(), server->address().address());
  wait(started->session->close());
}

TEST_F(RendezvousServer, TwoControllersAreRelayedToOneHostAtOnce) {
  start_server({"--candidates", "none"});
  auto host_client = host_side();
  auto host_rx = host_client->status();
  ASSERT_TRUE(online(host_rx));
  auto a = controller_side("444555666");
  auto b = controller_side("777888999");

  // Both attempts are launched before either result is awaited, so the two relay sessions overlap.
  // Waiting for the first before starting the second would test them one after the other.
  auto first = asio::co_spawn(io,
                              ctl::connect_id(a.node, a.client, std::string(kHostId),
                                              sign_in(a.id), {}, options()),
                              asio::use_future);
  auto second = asio::co_spawn(io,
                               ctl::connect_id(b.node, b.client, std::string(kHostId),
                                               sign_in(b.id), {}, options()),
                               asio::use_future);
  auto ra = first.get();
  auto rb = second.get();
  ASSERT_TRUE(ra) << ra.error().to_string();
  ASSERT_TRUE(rb) << rb.error().to_string();
  EXPECT_TRUE(ra->session->route().relayed());
  EXPECT_TRUE(rb->session->route().relayed());
  EXPECT_EQ(ra->session->peer().device_id, kHostId);
  EXPECT_EQ(rb->session->peer().device_id, kHostId);
  // One announcement per controller, so neither attempt was merged with the other or repeated.
  EXPECT_EQ(announcements.load(), 2);
  wait(ra->session->close());
  wait(rb->session->close());
}

// Every relayed connection arrives from the relay's address. The host counts each by the
// controller the server announced with its relay session, so one stranger's wrong passwords lock
// out only the stranger, who cannot pass for another controller by naming its ID in the greeting.
TEST_F(RendezvousServer, AStrangersWrongPasswordsThroughTheRelayLockOutOnlyTheStranger) {
  start_server({"--candidates", "none"});
  auto host_client = host_side();
  auto host_rx = host_client->status();
  ASSERT_TRUE(online(host_rx));
  auto stranger = controller_side("444555666");
  auto user = controller_side("777888999");

  for (int i = 0; i < 5; ++i) {
    // The greeting names 777888999 while the server announces 444555666. A host that counted
    // failures by the greeting would charge all five to the user and fail the last part of this
    // test.
    auto guess = sign_in(user.id);
    guess.password = fmt::format("wrong{}", i);
    auto r = wait(ctl::connect_id(stranger.node, stranger.client, std::string(kHostId),
                                  std::move(guess), {}, options()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), host::kWrongPassword);
  }
  // The sixth attempt carries the right password, so only the lock from the five failures can
  // refuse it.
  auto locked = wait(ctl::connect_id(stranger.node, stranger.client, std::string(kHostId),
                                     sign_in(user.id), {}, options()));
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().to_string().starts_with(host::kLockedOut))
      << locked.error().to_string();

  // Comes from the same relay address and with the very ID named in the wrong guesses, and still
  // gets in.
  auto started = connect(user);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(started->session->route().relayed());
  wait(started->session->close());
}

TEST_F(RendezvousServer, ServerGoingAwayAndComingBack) {
  start_server({"--candidates", "loopback"});
  // Copied before the stop, so that the restarted server can be given the same port.
  const auto address = server->address();
  // A pause long enough for the watcher not to miss the state, and the request to fall in it.
  auto timing = fast_timing();
  timing.first_pause = 1s;
  timing.max_pause = 1s;
  // Keeps attempts short while no server answers, so the client is soon back in its pause and
  // ready to find the new one.
  timing.handshake = 500ms;
  auto cl = client(bind_node(), "444555666", random_seed(), {}, timing);
  auto rx = cl->status();
  ASSERT_TRUE(online(rx));

  server->stop();
  auto offline = status_until(rx, [](const rz::ServerStatus& s) { return s.kind == Kind::Offline; });
  ASSERT_TRUE(offline);
  EXPECT_TRUE(offline->text.starts_with("lost connection to the server (")) << offline->text;
  // The reason given by the server at shutdown reaches the status text, so this is an orderly
  // close and not a time-out.
  EXPECT_NE(offline->text.find("server shutting down"), std::string::npos) << offline->text;

  // Meanwhile a lookup fails at once with the last text, and a presence query yields nothing.
  auto lookup = wait(cl->request("111222333"));
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().to_string().starts_with("Not connected to the Tervalon server ("))
      << lookup.error().to_string();
  // No answer at all, which differs from an answer with an empty list of IDs.
  EXPECT_FALSE(wait(cl->presence({"111222333"})));

  // Same port, same state folder: the same certificate and key.
  start_server({"--candidates", "loopback"}, rz::socket_address_text(address));
  // Still the receiver of the first client: it reconnects by itself, with the key it was given at
  // the start.
  auto back = online(rx);
  ASSERT_TRUE(back);
  // The client asks for its own ID, which shows that it has registered again and not just
  // connected.
  auto ids = wait(cl->presence({"444555666"}));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"444555666"});
}

TEST_F(RendezvousServer, WrongServerKeyRetriesWithGrowingPauses) {
  start_server();
  // A well-formed key of 32 bytes that is not the server's. The failure thus comes from comparing
  // keys, not from decoding the text.
  std::array<std::uint8_t, 32> other{};
  other[0] = 1;
  const auto wrong = encoding::base64_encode(other, encoding::Base64::UrlSafeNoPad);

  // Shared with the callback because the client lives until the fixture's teardown and may record
  // another pause after this test's locals are gone.
  auto pauses = std::make_shared<std::vector<std::chrono::milliseconds>>();
  auto mu = std::make_shared<std::mutex>();
  auto timing = fast_timing();
  timing.first_pause = 20ms;
  timing.max_pause = 100ms;
  timing.on_pause = [pauses, mu](std::chrono::milliseconds p) {
    std::lock_guard lock(*mu);
    pauses->push_back(p);
  };
  auto cl = client(bind_node(), "444555666", random_seed(), {}, timing, wrong);
  auto rx = cl->status();
  auto offline = status_until(rx, [](const rz::ServerStatus& s) { return s.kind == Kind::Offline; });
  ASSERT_TRUE(offline);
  EXPECT_NE(offline->text.find("server key does not match (wrong server or server key)"),
            std::string::npos)
      << offline->text;

  // The five pauses add up to only 340 ms; the 60 s merely allow for a busy machine. The lock is
  // released before each sleep so that the client can record.
  for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    {
      std::lock_guard lock(*mu);
      if (pauses->size() >= 5) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(*mu);
  ASSERT_GE(pauses->size(), 5u);
  // Each pause doubles the one before: 20, 40, 80. The next would be 160 and is cut to the maximum
  // of 100, where it stays.
  const std::vector<std::chrono::milliseconds> want = {20ms, 40ms, 80ms, 100ms, 100ms};
  // The client keeps trying meanwhile, so there may be more than five entries; only the first five
  // are compared.
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(pauses->begin(), pauses->begin() + 5), want);
}

TEST_F(RendezvousServer, MalformedKeyAndUnknownIdGiveTheirTexts) {
  start_server({"--candidates", "loopback"});
  // This text cannot be decoded as a key, so the status names the key itself and not a failed
  // connection.
  auto bad = client(bind_node(), "444555666", random_seed(), {}, fast_timing(), "not a key");
  auto bad_rx = bad->status();
  auto offline = status_until(bad_rx, [](const rz::ServerStatus& s) { return s.kind == Kind::Offline; });
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->text, "invalid server key");

  auto c = controller_side("777888999");
  auto r = wait(c.client->request("999000111"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "The computer 999 000 111 is not online");
  // connect_id passes the lookup's error on unchanged, with the ID still in groups of three
  // digits.
  auto via_connect = wait(ctl::connect_id(c.node, c.client, "999000111", sign_in(c.id), {}, options()));
  ASSERT_FALSE(via_connect);
  EXPECT_EQ(via_connect.error().to_string(), "The computer 999 000 111 is not online");
}

TEST_F(RendezvousServer, ServerByHostNameAndDroppingTheClientEndsItsTask) {
  start_server({"--candidates", "loopback"});
  auto node = bind_node();
  // By name: an IPv4 node looks the name up for IPv4 even where "localhost" also means ::1.
  const auto by_name = fmt::format("localhost:{}", server->address().port());
  // Started without the fixture's helper, which would keep a second reference and so prevent the
  // reset below from ending the client.
  auto cl = rz::RendezvousClient::start(io.get_executor(), node,
                                        rz::RendezvousConfig{by_name, server->key(),
                                                             "444555666", "box", random_seed()},
                                        {}, fast_timing());
  auto rx = cl->status();
  ASSERT_TRUE(online(rx));
  // Drops the last reference; the receiver stays valid and must then see the channel end.
  cl.reset();
  // Every state is read, then the channel reports the task gone.
  for (int i = 0; i < 10; ++i) {
    auto next = wait(async::with_timeout(rx.changed(), 60s));
    ASSERT_TRUE(next) << "status channel still open after the client was dropped";
    if (!*next) return;
  }
  FAIL() << "the task kept publishing";
}

}  // namespace
}  // namespace tervalon::session
