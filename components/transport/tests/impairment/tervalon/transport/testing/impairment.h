#pragma once

// A network path in software, for tests and benchmarks on a kernel without `netem`: a fixed
// one-way delay with jitter, random and bursty loss, and a bottleneck of a given rate behind a
// queue of a given depth. `ImpairedLink` is the model of one direction; `UdpImpairmentRelay`
// puts it between a UDP client and a server on 127.0.0.1; `TunPath` puts it between two network
// namespaces (root only), so that TCP and anything else can cross the same impairment.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace tervalon::transport::testing {

using ImpairClock = std::chrono::steady_clock;

// One direction of a path.
struct LinkConfig {
  std::chrono::microseconds delay{0};   // one-way propagation delay
  std::chrono::microseconds jitter{0};  // each packet's delay varies uniformly by up to this
  double loss = 0;                      // fraction of packets lost after the bottleneck
  double burst = 1;                     // mean loss burst length in packets; 1: independent losses
  std::uint64_t rate_bps = 0;           // bottleneck rate in bit/s; 0: no bottleneck
  std::size_t queue_bytes = 64 * 1024;  // bottleneck queue; a packet that does not fit is dropped
  std::size_t overhead = 0;             // bytes per packet the rate counts beyond what is seen
};

struct PathConfig {
  LinkConfig up;    // client to server
  LinkConfig down;  // server to client

  // The same impairment both ways: half the round trip each way, the queue `queue` deep in time
  // at `rate_bps`.
  static PathConfig symmetric(std::chrono::milliseconds rtt, double loss = 0, double burst = 1,
                              std::uint64_t rate_bps = 0,
                              std::chrono::milliseconds queue = std::chrono::milliseconds(100),
                              std::chrono::microseconds jitter = std::chrono::microseconds(0));
};

struct LinkStats {
  std::uint64_t packets = 0;       // offered to the link
  std::uint64_t bytes = 0;         // offered, as the rate counts them
  std::uint64_t lost = 0;          // dropped by the loss model
  std::uint64_t queue_drops = 0;   // dropped because the queue was full
  std::uint64_t delivered = 0;     // packets that came out
  std::size_t max_queue_bytes = 0;  // deepest the queue was
};

// The model of one direction; deterministic for a seed and a sequence of arrivals. Not
// thread-safe: one owner feeds it packets in arrival order.
class ImpairedLink {
 public:
  explicit ImpairedLink(LinkConfig config = {}, std::uint64_t seed = 1);

  // A packet of `bytes` arriving at `now`: the time it comes out of the far end, or nothing when
  // it is lost. Departures never reorder.
  std::optional<ImpairClock::time_point> admit(ImpairClock::time_point now, std::size_t bytes);

  void configure(const LinkConfig& config);
  const LinkConfig& config() const { return config_; }
  const LinkStats& stats() const { return stats_; }
  // Bytes waiting for the bottleneck at `now`.
  std::size_t queued(ImpairClock::time_point now);

 private:
  bool lose();

  LinkConfig config_;
  std::mt19937_64 rng_;
  bool in_burst_ = false;
  ImpairClock::time_point link_free_{};      // when the bottleneck finishes its last packet
  ImpairClock::time_point last_delivery_{};  // departures keep their order
  std::deque<std::pair<ImpairClock::time_point, std::size_t>> queue_;  // (leaves the queue, bytes)
  std::size_t queue_bytes_ = 0;
  LinkStats stats_;
};

// Moves datagrams between two pairs of file descriptors through one ImpairedLink per direction,
// on a thread of its own. The descriptors are non-blocking and stay owned by the caller.
class PacketPump {
 public:
  struct Side {
    int fd = -1;
    // Receives one packet into `buf`; its size, 0 when none is waiting, -1 on a hard error.
    std::function<long(int fd, std::uint8_t* buf, std::size_t cap)> recv;
    // Sends one packet; failures drop it.
    std::function<void(int fd, const std::uint8_t* data, std::size_t size)> send;
  };
  // Packets read from `a` cross `up` and are sent through `b`; packets read from `b` cross
  // `down` and are sent through `a`.
  PacketPump(Side a, Side b, PathConfig config, std::uint64_t seed = 1);
  ~PacketPump();
  PacketPump(const PacketPump&) = delete;
  PacketPump& operator=(const PacketPump&) = delete;

  void configure(const PathConfig& config);
  PathConfig config() const;
  LinkStats up_stats() const;
  LinkStats down_stats() const;

 private:
  struct Direction {
    ImpairedLink link;
    std::deque<std::pair<ImpairClock::time_point, std::vector<std::uint8_t>>> in_flight;
  };
  void run();
  void take(Side& from, Side& to, Direction& dir);
  void deliver(Direction& dir, Side& to, ImpairClock::time_point now);

  Side a_, b_;
  mutable std::mutex mu_;  // guards the links' configuration and statistics
  Direction up_, down_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A UDP forwarder on 127.0.0.1: datagrams sent to `address()` go to `target` and the answers
// come back to the latest sender, each through the path's impairment. The rate counts 28 bytes
// of IPv4 and UDP headers per datagram, as a real link carries them.
class UdpImpairmentRelay {
 public:
  UdpImpairmentRelay(const sockaddr_in& target, PathConfig config, std::uint64_t seed = 1);
  UdpImpairmentRelay(std::uint16_t target_port, PathConfig config, std::uint64_t seed = 1);
  ~UdpImpairmentRelay();
  UdpImpairmentRelay(const UdpImpairmentRelay&) = delete;
  UdpImpairmentRelay& operator=(const UdpImpairmentRelay&) = delete;

  std::uint16_t port() const { return port_; }  // on 127.0.0.1
  void configure(const PathConfig& config) { pump_->configure(with_overhead(config)); }
  LinkStats up_stats() const { return pump_->up_stats(); }
  LinkStats down_stats() const { return pump_->down_stats(); }

 private:
  static PathConfig with_overhead(PathConfig c);
  int front_ = -1, back_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in target_{};
  std::shared_ptr<sockaddr_in> client_;  // the latest sender, touched by the pump's thread only
  std::unique_ptr<PacketPump> pump_;
};

// Two network namespaces joined by TUN devices through the path's impairment: side A is
// 10.213.0.1, side B 10.213.0.2, on an MTU of 1500. Needs root and `ip netns`; `create` gives
// nothing (and the reason) otherwise. The namespaces go away with the object.
class TunPath {
 public:
  static std::unique_ptr<TunPath> create(PathConfig config, std::string* why = nullptr,
                                         std::uint64_t seed = 1);
  ~TunPath();
  TunPath(const TunPath&) = delete;
  TunPath& operator=(const TunPath&) = delete;

  static constexpr const char* kAddressA = "10.213.0.1";
  static constexpr const char* kAddressB = "10.213.0.2";

  // Runs `fn` on a thread inside side A's (or B's) namespace and waits for it; sockets made
  // there keep belonging to that namespace wherever they are used later.
  void run_in(bool side_a, const std::function<void()>& fn) const;
  void configure(const PathConfig& config) { pump_->configure(config); }
  LinkStats up_stats() const { return pump_->up_stats(); }
  LinkStats down_stats() const { return pump_->down_stats(); }

 private:
  TunPath() = default;
  std::string ns_a_, ns_b_;
  int tun_a_ = -1, tun_b_ = -1;
  std::unique_ptr<PacketPump> pump_;
};

}  // namespace tervalon::transport::testing
