// Connecting by ID across network namespaces that the test makes: the server's namespace routes
// between a host network and a controller network, each link dropping 5 % of its packets where
// the kernel offers netem.
// Needs root and a working `ip netns`; skipped otherwise.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "server_process.h"
#include "tervalon/base/random.h"
#include "tervalon/config/config.h"
#include "tervalon/session/connect_id.h"
#include "tervalon/session/host.h"
#include "tervalon/session/host_incoming.h"
#include "tervalon/session/rendezvous.h"

namespace tervalon::session {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rz = rendezvous;
namespace ctl = controller;

constexpr std::string_view kPassword = "pass2345";
constexpr std::string_view kHostId = "111222333";

// Only the exit status counts. All output is thrown away, so a failed command leaves no trace
// beyond false.
bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Fixture for one server, one host and one controller, each in its own namespace. A test calls
// start_server, then host_side, then connect_from_controller: client() reads the server's address
// and key, and the controller looks for an ID that the host must have registered by then.
class Namespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The remainder keeps names short: process 1234567 gives tvr34567, so an interface is
    // tvr34567a, 9 characters against the 15 that Linux allows.
    tag = fmt::format("tvr{}", ::getpid() % 100000);
    srv = tag + "s", host = tag + "h", ctlr = tag + "c";
    if (!sh("ip netns add " + srv)) GTEST_SKIP() << "ip netns does not work here";
    // Set as soon as the first namespace exists, because TearDown also runs after a skip and must
    // remove whatever a half-finished setup left.
    made = true;
    const std::vector<std::string> steps = {
        "ip netns add " + host,
        "ip netns add " + ctlr,
        fmt::format("ip link add {0}a netns {1} type veth peer name {0}b netns {2}", tag, srv, host),
        fmt::format("ip link add {0}c netns {1} type veth peer name {0}d netns {2}", tag, srv, ctlr),
        fmt::format("ip -n {} addr add 10.77.1.1/24 dev {}a", srv, tag),
        fmt::format("ip -n {} addr add 10.77.2.1/24 dev {}c", srv, tag),
        fmt::format("ip -n {} addr add 10.77.1.2/24 dev {}b", host, tag),
        fmt::format("ip -n {} addr add 10.77.2.2/24 dev {}d", ctlr, tag),
        fmt::format("ip -n {} link set lo up", srv),
        fmt::format("ip -n {} link set {}a up", srv, tag),
        fmt::format("ip -n {} link set {}c up", srv, tag),
        fmt::format("ip -n {} link set lo up", host),
        fmt::format("ip -n {} link set {}b up", host, tag),
        fmt::format("ip -n {} link set lo up", ctlr),
        fmt::format("ip -n {} link set {}d up", ctlr, tag),
        fmt::format("ip -n {} route add default via 10.77.1.1", host),
        fmt::format("ip -n {} route add default via 10.77.2.1", ctlr),
        fmt::format("ip netns exec {} sh -c \"echo 1 > /proc/sys/net/ipv4/ip_forward\"", srv),
    };
    for (const auto& s : steps)
      if (!sh(s)) GTEST_SKIP() << "could not set up the namespaces: " << s;
    // Loss needs the kernel's netem queueing discipline, which some kernels leave out; the routed
    // paths are still worth running without it.
    lossy = sh(fmt::format("ip netns exec {} tc qdisc add dev {}b root netem loss 5%", host, tag)) &&
            sh(fmt::format("ip netns exec {} tc qdisc add dev {}d root netem loss 5%", ctlr, tag));
    if (!lossy) std::printf("note: no netem queueing discipline in this kernel; links without loss\n");
    // A root qdisc acts on outgoing packets, so the loss hits what the host and the controller
    // send, not what the server's namespace sends to them.
    RecordProperty("lossy", lossy ? "yes" : "no");
    // Stays empty when setup skips earlier, which TearDown checks before it deletes the directory
    // tree.
    state = fs::temp_directory_path() / fmt::format("tervalon-rzns-{}", random::u64());
    fs::create_directories(state / "downloads");
    fs::create_directories(state / "recordings");
  }
  void TearDown() override {
    clients.clear();
    host_handle.reset();
    server.reset();
    // The clients, host and server are let go while the pool still runs, and this pause gives work
    // set off by that a chance to finish before the pool stops.
    std::this_thread::sleep_for(50ms);
    io.stop();
    io.join();
    if (made) {
      // Deleting a namespace that was never made just fails quietly, so a partial setup needs no
      // special case.
      for (const auto& ns : {srv, host, ctlr}) sh("ip netns del " + ns);
    }
    std::error_code ec;
    if (!state.empty()) fs::remove_all(state, ec);
  }

  // Port 0 lets the kernel choose a free port; clients learn the real one from server->address().
  // The extra arguments go after the fixed ones.
  void start_server(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"netns", "exec", srv, TERVALON_SERVER_PROGRAM,
                                     "--listen", "10.77.1.1:0", "--state-dir",
                                     (state / "server").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = server::testing::ServerProcess::start("/usr/sbin/ip", args);
    ASSERT_TRUE(s) << s.error().to_string();
    server = std::move(*s);
  }

  // A node whose socket lives in namespace `ns` (a socket keeps the namespace it was made in).
  transport::Node bind_in(const std::string& ns, std::string ip) {
    std::optional<Result<transport::Node>> made_node;
    // setns moves only the calling thread, so a short-lived thread enters the namespace and the
    // test thread and the pools stay where they are. The join makes its result visible before it
    // is read.
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        made_node.emplace(fail("could not enter namespace {}", ns));
      } else {
        made_node.emplace(
            transport::Node::bind(io.get_executor(), {asio::ip::make_address(ip), 0}));
      }
      if (fd >= 0) ::close(fd);
    });
    t.join();
    EXPECT_TRUE(*made_node) << made_node->error().to_string();
    return std::move(**made_node);
  }

  template <class T>
  T wait(Task<T> task) {
    // Blocks the calling thread until the pool has run the task, so call it from the test thread,
    // not from a handler on io. An exception in the task is rethrown by get().
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  std::shared_ptr<rz::RendezvousClient> client(transport::Node node, std::string id,
                                               rz::IncomingFn on_incoming = {}) {
    std::array<std::uint8_t, 32> seed;
    randombytes_buf(seed.data(), seed.size());
    rz::RendezvousConfig c{rz::socket_address_text(server->address()), server->key(), std::move(id),
                           "box", seed};
    auto cl = rz::RendezvousClient::start(io.get_executor(), std::move(node), std::move(c),
                                          std::move(on_incoming));
    // The fixture keeps a reference too, so the client lives until TearDown even if the caller
    // drops its own.
    clients.push_back(cl);
    return cl;
  }

  bool online(const std::shared_ptr<rz::RendezvousClient>& cl) {
    auto rx = cl->status();
    // Looks at the present state first, since a client that is already online may have no further
    // change to wait for.
    if (rx.current().kind == rz::ServerStatus::Kind::Online) return true;
    // Accepts up to 20 status changes with 30 s for each, so the longest wait is 600 s. A timeout
    // or a failed change ends it at once.
    for (int i = 0; i < 20; ++i) {
      auto next = wait(async::with_timeout(rx.changed(), 30s));
      if (!next || !*next) return false;
      if ((*next)->kind == rz::ServerStatus::Kind::Online) return true;
    }
    return false;
  }

  // The host in its namespace, registered, preparing for announced controllers.
  void host_side() {
    auto node = bind_in(host, "10.77.1.2");
    host::HostOptions o{node};
    o.hello = session::hello(std::string(kHostId), "host-box", std::vector<std::uint8_t>(32, 1));
    o.passwords = [] {
      return transport::auth::HostPasswords{std::string(kPassword), std::nullopt, std::nullopt};
    };
    o.on_event = [](host::HostEvent) {};
    o.download_dir = state / "downloads";
    o.test_pattern = pipeline::TestPatternSize{160, 120};
    o.runtime = Runtime{io.get_executor(), &blocking};
    auto h = host::start_host(std::move(o));
    ASSERT_TRUE(h) << h.error().to_string();
    host_handle = std::move(*h);
    auto preparations = std::make_shared<host::Preparations>(io.get_executor());
    // The client shares the host's node, so announced controllers are prepared for on the same
    // socket that the host serves. The callback holds its own reference to preparations, which
    // therefore outlives this function.
    auto cl = client(node, std::string(kHostId), [node, preparations](rz::IncomingRequest r) {
      host::prepare_incoming(node, r, preparations);
    });
    ASSERT_TRUE(online(cl));
  }

  Result<ctl::Started> connect_from_controller() {
    auto node = bind_in(ctlr, "10.77.2.2");
    auto cl = client(node, "444555666");
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(online(cl));
    ctl::SignIn s;
    s.hello = session::hello("444555666", "controller-box", std::vector<std::uint8_t>(32, 2));
    s.password = std::string(kPassword);
    ctl::Options o;
    o.runtime = Runtime{io.get_executor(), &blocking};
    o.download_dir = state / "downloads";
    o.recordings_dir = state / "recordings";
    return wait(ctl::connect_id(node, cl, std::string(kHostId), std::move(s), {}, std::move(o)));
  }

  std::string tag, srv, host, ctlr;
  bool made = false;
  bool lossy = false;
  // Declared before the server, host and clients, so both pools are destroyed after them.
  asio::thread_pool io{3};
  asio::thread_pool blocking{2};
  fs::path state;
  std::unique_ptr<server::testing::ServerProcess> server;
  std::shared_ptr<host::HostHandle> host_handle;
  std::vector<std::shared_ptr<rz::RendezvousClient>> clients;
};

TEST_F(Namespaces, ConnectsByIdDirectlyOverRoutedLinks) {
  start_server();
  host_side();
  auto started = connect_from_controller();
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_FALSE(started->session->route().relayed());
  // The host's own address, on the far side of the router from the controller, shows that packets
  // are forwarded between the two networks.
  EXPECT_EQ(started->session->route().addr.address(), asio::ip::make_address("10.77.1.2"));
  wait(started->session->close());
}

TEST_F(Namespaces, ConnectsByIdThroughTheRelayOverRoutedLinks) {
  // With no candidates on offer the session has to go through the server.
  start_server({"--candidates", "none"});
  host_side();
  auto started = connect_from_controller();
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(started->session->route().relayed());
  EXPECT_EQ(started->session->route().addr.address(), asio::ip::make_address("10.77.1.1"));
  wait(started->session->close());
}

}  // namespace
}  // namespace tervalon::session
