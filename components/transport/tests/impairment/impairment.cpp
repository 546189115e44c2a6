/*
 * Delays, drops and paces real packets in user space to imitate a network path. PacketPump's
 * thread reads a packet from one side, asks that direction's ImpairedLink when it should come out,
 * holds it until then and writes it to the other side. UdpImpairmentRelay supplies loopback UDP
 * sockets as the two sides, TunPath supplies TUN devices in two namespaces. The links are shared
 * with callers under a mutex, while the packets in flight belong to the pump's thread. Both owners
 * must destroy the pump before closing the descriptors it polls.
 */
#include "tervalon/transport/testing/impairment.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tervalon::transport::testing {

using namespace std::chrono;

PathConfig PathConfig::symmetric(milliseconds rtt, double loss, double burst, std::uint64_t rate_bps,
                                 milliseconds queue, microseconds jitter) {
  LinkConfig l;
  // Converting before halving keeps the half millisecond: 25 ms gives 12,500 us each way.
  l.delay = duration_cast<microseconds>(rtt) / 2;
  l.jitter = jitter;
  l.loss = loss;
  l.burst = burst;
  l.rate_bps = rate_bps;
  // Turns queue time into bytes: 10 Mbit/s for 100 ms is 10,000,000 / 8 * 0.1 = 125,000. The floor
  // of 3000 leaves room for two 1500-byte packets on slow links. Without a rate, admit does not
  // use the queue.
  if (rate_bps > 0)
    l.queue_bytes = std::max<std::size_t>(
        3000, static_cast<std::size_t>(static_cast<double>(rate_bps) / 8 *
                                       duration<double>(queue).count()));
  return PathConfig{l, l};
}

// ---- ImpairedLink ----------------------------------------------------------------------------

ImpairedLink::ImpairedLink(LinkConfig config, std::uint64_t seed) : config_(config), rng_(seed) {}

// Random state, statistics and the bottleneck's backlog carry on across a change. Ending the burst
// at zero loss means that a later lossy setting starts outside one.
void ImpairedLink::configure(const LinkConfig& config) {
  config_ = config;
  if (config_.loss <= 0) in_burst_ = false;
}

std::size_t ImpairedLink::queued(ImpairClock::time_point now) {
  // Entries are in order of leaving time, so looking at the front is enough. A packet counts as
  // queued until its last bit has left the bottleneck.
  while (!queue_.empty() && queue_.front().first <= now) {
    queue_bytes_ -= queue_.front().second;
    queue_.pop_front();
  }
  return queue_bytes_;
}

bool ImpairedLink::lose() {
  const double loss = std::clamp(config_.loss, 0.0, 1.0);
  if (loss <= 0) return false;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // With loss at 1 the formula below would divide by zero, so that case takes the independent draw
  // too.
  if (config_.burst <= 1 || loss >= 1) return u(rng_) < loss;
  // Two states: a packet in a burst is lost, one outside is not. Leaving a burst with
  // probability 1/burst makes bursts that long on average; entering with p keeps the overall
  // loss at `loss` (p / (p + r) of the packets fall in bursts).
  const double r = 1.0 / config_.burst;
  // For loss 0.02 and burst 4, r is 0.25 and p is 0.02 * 0.25 / 0.98, about 0.0051; p / (p + r) is
  // then 0.02 again. The cap keeps p a probability.
  const double p = std::min(1.0, loss * r / (1.0 - loss));
  // The state moves first and then decides this packet's fate, so the packet that enters a burst
  // is lost and the one that leaves it gets through.
  if (in_burst_) {
    if (u(rng_) < r) in_burst_ = false;
  } else if (u(rng_) < p) {
    in_burst_ = true;
  }
  return in_burst_;
}

std::optional<ImpairClock::time_point> ImpairedLink::admit(ImpairClock::time_point now,
                                                           std::size_t bytes) {
  const std::size_t size = bytes + config_.overhead;
  ++stats_.packets;
  stats_.bytes += size;
  auto out = now;
  if (config_.rate_bps > 0) {
    const std::size_t waiting = queued(now);
    // An empty queue takes a packet of any size; otherwise one larger than queue_bytes could never
    // cross.
    if (waiting > 0 && waiting + size > config_.queue_bytes) {
      ++stats_.queue_drops;
      return std::nullopt;
    }
    // A packet waits for the one before it to finish; on an idle link it starts at once.
    const auto start = std::max(now, link_free_);
    // For example, 1250 bytes at 10 Mbit/s are 10,000 bits and take 1 ms.
    const auto serialise = duration_cast<ImpairClock::duration>(
        duration<double>(static_cast<double>(size) * 8 / static_cast<double>(config_.rate_bps)));
    link_free_ = start + serialise;
    queue_.emplace_back(link_free_, size);
    queue_bytes_ += size;
    stats_.max_queue_bytes = std::max(stats_.max_queue_bytes, queue_bytes_);
    out = link_free_;
  }
  // Lost on the wire, after it used its share of the bottleneck.
  if (lose()) {
    ++stats_.lost;
    return std::nullopt;
  }
  auto delay = duration_cast<ImpairClock::duration>(config_.delay);
  if (config_.jitter.count() > 0) {
    std::uniform_int_distribution<std::int64_t> j(-config_.jitter.count(), config_.jitter.count());
    delay += duration_cast<ImpairClock::duration>(microseconds(j(rng_)));
    // Jitter larger than the delay could otherwise bring a packet out before it left the
    // bottleneck.
    delay = std::max(delay, ImpairClock::duration::zero());
  }
  // A packet that drew a short delay waits for its predecessor: due at 27 ms after one due at 30
  // ms, it also comes out at 30 ms. PacketPump relies on this order.
  const auto at = std::max(out + delay, last_delivery_);
  last_delivery_ = at;
  ++stats_.delivered;
  return at;
}

// ---- PacketPump ------------------------------------------------------------------------------

PacketPump::PacketPump(Side a, Side b, PathConfig config, std::uint64_t seed)
    : a_(std::move(a)), b_(std::move(b)),
      up_{ImpairedLink(config.up, seed), {}},
      down_{ImpairedLink(config.down, seed * 0x9e3779b97f4a7c15ULL + 7), {}} {
  // The pipe lets the destructor interrupt ppoll. It must exist before the thread starts, since
  // run polls it from the first round.
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  thread_ = std::thread([this] { run(); });
}

PacketPump::~PacketPump() {
  // Set before the write, so the woken thread sees it. The join comes before the closes because
  // the thread still polls the pipe; packets in flight are discarded.
  stop_ = true;
  const char c = 0;
  [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Applies to packets admitted from now on; those in flight keep the time they were given.
void PacketPump::configure(const PathConfig& config) {
  std::lock_guard lock(mu_);
  up_.link.configure(config.up);
  down_.link.configure(config.down);
}

PathConfig PacketPump::config() const {
  std::lock_guard lock(mu_);
  return PathConfig{up_.link.config(), down_.link.config()};
}

LinkStats PacketPump::up_stats() const {
  std::lock_guard lock(mu_);
  return up_.link.stats();
}

LinkStats PacketPump::down_stats() const {
  std::lock_guard lock(mu_);
  return down_.link.stats();
}

void PacketPump::take(Side& from, Side& to, Direction& dir) {
  std::vector<std::uint8_t> buf(65536);
  // Bounded, so one busy direction cannot starve the other or the deliveries.
  for (int i = 0; i < 256; ++i) {
    const long n = from.recv(from.fd, buf.data(), buf.size());
    // Nothing waiting and a hard error both end this turn; the next ppoll decides when to try
    // again.
    if (n <= 0) return;
    const auto now = ImpairClock::now();
    std::optional<ImpairClock::time_point> at;
    {
      // Held for the model alone, so callers asking for statistics do not wait on system calls.
      std::lock_guard lock(mu_);
      at = dir.link.admit(now, static_cast<std::size_t>(n));
    }
    if (!at) continue;
    // Sending straight away is allowed only when nothing is waiting, or this packet would overtake
    // earlier ones.
    if (*at <= now && dir.in_flight.empty()) {
      to.send(to.fd, buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    // Copied because buf is reused for the next packet.
    dir.in_flight.emplace_back(*at, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
  }
}

void PacketPump::deliver(Direction& dir, Side& to, ImpairClock::time_point now) {
  // Times in the queue never decrease, so the first packet not yet due ends the search.
  while (!dir.in_flight.empty() && dir.in_flight.front().first <= now) {
    const auto& p = dir.in_flight.front().second;
    to.send(to.fd, p.data(), p.size());
    dir.in_flight.pop_front();
  }
}

void PacketPump::run() {
  while (!stop_) {
    std::optional<ImpairClock::time_point> next;
    // Each queue is in time order, so the earlier of the two fronts is the next deadline. With
    // both empty, the timeout stays null and ppoll sleeps until a descriptor is ready.
    for (auto* d : {&up_, &down_})
      if (!d->in_flight.empty())
        next = next ? std::min(*next, d->in_flight.front().first) : d->in_flight.front().first;
    timespec ts{};
    timespec* timeout = nullptr;
    if (next) {
      // An overdue packet gives a zero timeout, since ppoll rejects a negative one.
      const auto left = std::max(*next - ImpairClock::now(), ImpairClock::duration::zero());
      const auto ns = duration_cast<nanoseconds>(left).count();
      // For example, 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &ts;
    }
    pollfd fds[3] = {{a_.fd, POLLIN, 0}, {b_.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::ppoll(fds, 3, timeout, nullptr);
    // An interrupted wait goes on to the deliveries; any other failure ends the thread.
    if (r < 0 && errno != EINTR) break;
    if (stop_) break;
    if (r > 0) {
      if (fds[0].revents & POLLIN) take(a_, b_, up_);
      if (fds[1].revents & POLLIN) take(b_, a_, down_);
    }
    // Read again after the wait and the reads, so packets that came due meanwhile leave in this
    // round.
    const auto now = ImpairClock::now();
    deliver(up_, b_, now);
    deliver(down_, a_, now);
  }
}

// ---- UdpImpairmentRelay ------------------------------------------------------------------------

namespace {

int loopback_udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Bursts from a sender that batches many datagrams per call must reach the model, not be
  // lost in the kernel before it.
  const int size = 8 << 20;
  // The FORCE options can exceed the system's buffer limit but need privilege; without it the
  // plain option asks for the same 8 MiB and is held to that limit.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one; the relay reads the front socket's back
  // with getsockname.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  return fd;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

PathConfig UdpImpairmentRelay::with_overhead(PathConfig c) {
  // 20 bytes of IPv4 header plus 8 of UDP, which a UDP socket does not show. Any overhead set by
  // the caller is replaced.
  c.up.overhead = c.down.overhead = 28;
  return c;
}

UdpImpairmentRelay::UdpImpairmentRelay(std::uint16_t target_port, PathConfig config, std::uint64_t seed)
    : UdpImpairmentRelay(loopback(target_port), config, seed) {}

UdpImpairmentRelay::UdpImpairmentRelay(const sockaddr_in& target, PathConfig config, std::uint64_t seed)
    : target_(target), client_(std::make_shared<sockaddr_in>()) {
  front_ = loopback_udp_socket();
  back_ = loopback_udp_socket();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);

  // The callbacks share ownership of the sender's address instead of capturing this. Receiving on
  // the front socket updates it, and answers are sent to it.
  auto client = client_;
  PacketPump::Side front{
      front_,
      [client](int fd, std::uint8_t* buf, std::size_t cap) -> long {
        sockaddr_in from{};
        socklen_t l = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, cap, 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        *client = from;
        return n;
      },
      [client](int fd, const std::uint8_t* data, std::size_t size) {
        // Port 0 means no client has been heard yet, so the answer has nowhere to go and is
        // dropped.
        if (client->sin_port == 0) return;
        ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(client.get()), sizeof *client);
      }};
  const sockaddr_in t = target_;
  PacketPump::Side back{
      back_,
      [](int fd, std::uint8_t* buf, std::size_t cap) -> long {
        const ssize_t n = ::recv(fd, buf, cap, 0);
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        return n;
      },
      [t](int fd, const std::uint8_t* data, std::size_t size) {
        ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&t), sizeof t);
      }};
  // Made last, because its thread starts using both sockets at once.
  pump_ = std::make_unique<PacketPump>(std::move(front), std::move(back), with_overhead(config), seed);
}

UdpImpairmentRelay::~UdpImpairmentRelay() {
  // Joins the pump's thread while its descriptors are still open.
  pump_.reset();
  ::close(front_);
  ::close(back_);
}

// ---- TunPath ---------------------------------------------------------------------------------

namespace {

bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs fn on a fresh thread that has entered the named namespace.
void in_namespace(const std::string& ns, const std::function<void()>& fn) {
  // Needs no lock: the thread writes it before it ends, and the caller reads it after the join.
  std::string error;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves just the calling thread, so the caller stays in its own namespace. fn must not
    // let an exception out, as that would terminate the process.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error = "cannot enter namespace " + ns;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
  if (!error.empty()) throw std::runtime_error(error);
}

int open_tun(const std::string& ns, const std::string& name) {
  int fd = -1;
  in_namespace(ns, [&] {
    // Opened inside the namespace so that the device is created there; the descriptor then works
    // from the pump's thread outside it.
    fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    ifreq ifr{};
    // IFF_NO_PI leaves out the 4-byte prefix, so each read gives a bare IP packet.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // ifr is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

PacketPump::Side tun_side(int fd) {
  return PacketPump::Side{
      fd,
      [](int f, std::uint8_t* buf, std::size_t cap) -> long {
        const ssize_t n = ::read(f, buf, cap);
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        return n;
      },
      [](int f, const std::uint8_t* data, std::size_t size) {
        [[maybe_unused]] auto n = ::write(f, data, size);
      }};
}

}  // namespace

std::unique_ptr<TunPath> TunPath::create(PathConfig config, std::string* why, std::uint64_t seed) {
  auto fail = [&](std::string text) -> std::unique_ptr<TunPath> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  if (::geteuid() != 0) return fail("needs root");
  if (!std::filesystem::exists("/dev/net/tun")) return fail("no /dev/net/tun");
  static std::atomic<int> counter{0};
  // The process id and the counter keep namespace names apart between processes and between paths
  // in one process.
  const std::string tag = "tvimp" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
  std::unique_ptr<TunPath> p(new TunPath());
  if (!sh("ip netns add " + tag + "a")) return fail("ip netns does not work here");
  // Stored only once the namespace exists: on an early return the destructor deletes the ones
  // whose names are set.
  p->ns_a_ = tag + "a";
  if (!sh("ip netns add " + tag + "b")) return fail("ip netns does not work here");
  p->ns_b_ = tag + "b";
  try {
    // Both devices can have the same name because they live in different namespaces.
    p->tun_a_ = open_tun(p->ns_a_, "tvimp");
    p->tun_b_ = open_tun(p->ns_b_, "tvimp");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (p->tun_a_ < 0 || p->tun_b_ < 0) return fail("cannot make TUN devices");
  for (const auto& [ns, self, peer] : {std::tuple{p->ns_a_, kAddressA, kAddressB},
                                      std::tuple{p->ns_b_, kAddressB, kAddressA}}) {
    if (!sh("ip -n " + ns + " link set lo up") ||
        !sh("ip -n " + ns + " addr add " + self + " peer " + peer + " dev tvimp") ||
        !sh("ip -n " + ns + " link set tvimp mtu 1500 up"))
      return fail("cannot configure the TUN devices");
  }
  // No overhead is added here, unlike in the UDP relay: packets read from a TUN device already
  // include their IP headers.
  p->pump_ = std::make_unique<PacketPump>(tun_side(p->tun_a_), tun_side(p->tun_b_), config, seed);
  return p;
}

TunPath::~TunPath() {
  // Also runs for a half-built path, where the pump may be null, descriptors -1 and names empty.
  // The pump goes first so that its thread has ended before the descriptors close.
  pump_.reset();
  if (tun_a_ >= 0) ::close(tun_a_);
  if (tun_b_ >= 0) ::close(tun_b_);
  if (!ns_a_.empty()) sh("ip netns del " + ns_a_);
  if (!ns_b_.empty()) sh("ip netns del " + ns_b_);
}

void TunPath::run_in(bool side_a, const std::function<void()>& fn) const {
  in_namespace(side_a ? ns_a_ : ns_b_, fn);
}

}  // namespace tervalon::transport::testing
