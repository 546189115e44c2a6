#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "clock.h"
#include "tervalon/base/async.h"
#include "tervalon/base/error.h"

// The relay: plain UDP forwarding between two devices that cannot reach each other directly.
// Every relayed connection gets a UDP port of its own, because one host may be relayed to
// several controllers at once and its single address could not tell their packets apart. Both
// ends announce themselves with "TVRL" followed by the session's token; once two different
// addresses have done so, each datagram from one is sent on to the other.
namespace tervalon::server {

inline constexpr std::size_t kRelayTokenSize = 16;
inline constexpr std::array<std::uint8_t, 4> kRelayBindPrefix = {'T', 'V', 'R', 'L'};

struct RelayOptions {
  // Address the session ports are bound to; the clients reach the relay at the server's address.
  asio::ip::address bind_address = asio::ip::address_v4::any();
  // Inclusive port range for session ports; none lets the system pick.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> port_range;
  // A session whose two ends have not both bound by then is dropped.
  Clock::duration pairing_timeout = std::chrono::seconds(30);
  // A paired session that forwarded nothing for this long is dropped.
  Clock::duration idle_timeout = std::chrono::seconds(60);
  std::size_t max_sessions = 4096;
  // Open sessions at once per asking source address (an IPv6 /64) and per asking device, so
  // that a few connections cannot hold every port.
  std::size_t max_sessions_per_source = 64;
  std::size_t max_sessions_per_device = 16;
  // Bytes one session forwards per second, both directions together, with a quarter second's
  // worth as burst. Datagrams beyond it are dropped as a congested path would drop them, and
  // QUIC's congestion control slows the two ends down. The default carries the best video
  // quality with a file transfer beside it; 0 means no cap.
  std::uint64_t bytes_per_second = 4'000'000;
};

// Who asked for a session; empty fields are not counted.
struct RelayOwner {
  std::string source;
  std::string device;
};

struct RelayTicket {
  std::vector<std::uint8_t> token;
  std::uint16_t port = 0;
};

struct RelayStats {
  std::size_t sessions = 0;
  std::size_t paired = 0;
  std::uint64_t dropped = 0;  // datagrams over a session's byte rate
};

class Relay {
 public:
  // Datagrams are handled on `executor`, each session on a strand of its own, so any number of
  // threads may run it.
  Relay(asio::any_io_executor executor, RelayOptions options, std::shared_ptr<const Clock> clock);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // A new session with a fresh token on a port of its own. Safe from any thread.
  Result<RelayTicket> open_session(const RelayOwner& owner = {});

  // Drops sessions that outlived their pairing or idle time. Safe from any thread.
  void sweep();
  // Calls sweep every `interval` on a real timer until stop().
  void start_sweeper(Clock::duration interval);
  // Closes every session and the sweeper. Safe from any thread.
  void stop();

  RelayStats stats() const;

 private:
  struct Session;
  void wait_readable(const std::shared_ptr<Session>& session);
  void on_readable(const std::shared_ptr<Session>& session);
  void handle(Session& session, std::span<const std::uint8_t> datagram,
              const asio::ip::udp::endpoint& from);
  void close_locked(std::uint16_t port);
  Result<std::unique_ptr<asio::ip::udp::socket>> bind_socket();

  asio::any_io_executor executor_;
  RelayOptions options_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::size_t> per_source_;
  std::map<std::string, std::size_t> per_device_;
  std::unique_ptr<asio::steady_timer> sweeper_;
  std::shared_ptr<std::function<void()>> sweep_tick_;
  bool stopped_ = false;
  std::atomic<std::uint64_t> dropped_ = 0;  // counted on the executor, read by stats()
};

}  // namespace tervalon::server
