#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "bindings.h"
#include "clock.h"
#include "options.h"
#include "registry.h"
#include "rate_limit.h"
#include "relay.h"
#include "tervalon/base/async.h"
#include "tervalon/transport/stream.h"

// The rendezvous conversation: devices register under their ID by signing a challenge, look each
// other up, and ask who is online. A lookup announces the asking device to the target and
// answers the asker with the target's addresses and a relay session for the two.
namespace tervalon::server {

struct ServiceOptions {
  Candidates candidates = Candidates::All;
  // From the connection to Registered; keeps half-open registrations from piling up.
  std::chrono::steady_clock::duration register_timeout = std::chrono::seconds(10);
  // Per connection. The interface asks for presence every 30 s and on some page changes; a
  // person connects a few times a minute at most.
  double lookups_per_second = 1.0;
  double lookup_burst = 20;
  double presence_per_second = 0.5;
  double presence_burst = 20;
  // Per target: announcements of others' lookups it takes, so that a crowd looking one device up
  // is told to wait instead of filling that device's queue.
  double announcements_per_second = 1.0;
  double announcement_burst = 10;
  // Per source address (per /64 for IPv6): connections at once, and device IDs bound for the
  // first time per hour. A household or office behind one address stays far below both.
  std::size_t max_connections_per_source = 100;
  double new_ids_per_hour_per_source = 20;
  // Messages waiting for a slow device before its connection is given up.
  std::size_t max_queued = 256;
  // What Registered names as the relay port. Every relayed connection gets a port of its own
  // (Peer and Incoming carry it), so this only tells a device whether a relay is offered: the
  // first port of a configured range, 0 without relay or when the system picks the ports.
  std::uint32_t registered_relay_port = 0;
};

// Application close codes the server uses.
inline constexpr std::uint64_t kCloseNormal = 0;
inline constexpr std::uint64_t kCloseViolation = 1;
inline constexpr std::uint64_t kCloseReplaced = 2;

struct ServiceStats {
  std::size_t connections = 0;
  std::size_t registered = 0;
  std::uint64_t registrations = 0;
  std::uint64_t lookups = 0;
};

class Service {
 public:
  // `relay` may be null (no relay offered); `blocking` takes the disk writes of new bindings.
  Service(asio::thread_pool& blocking, BindingStore& bindings, Relay* relay,
          std::shared_ptr<const Clock> clock, ServiceOptions options);
  ~Service();

  // Serves one accepted connection until it ends; closes it at the end. Each connection is
  // served on the executor that runs this coroutine, which must be one thread (or a strand);
  // connections on different threads look each other up and are announced to each other.
  Task<void> serve(std::shared_ptr<transport::Connection> connection);

  // Ends every connection (server shutting down), each on its own executor: posted there, so
  // it runs before whatever the caller posts to that executor afterwards.
  void close_all(std::string_view reason);

  ServiceStats stats() const;

  class Session;

 private:
  friend class Session;
  bool takes_new_id(const std::string& source);
  asio::thread_pool& blocking_;
  BindingStore& bindings_;
  Relay* relay_;
  std::shared_ptr<const Clock> clock_;
  ServiceOptions options_;
  Registry registry_;
  std::atomic<std::uint64_t> registrations_ = 0;
  std::atomic<std::uint64_t> lookups_ = 0;
  mutable std::mutex mutex_;  // the three below: the limits per source hold across threads
  std::unordered_set<Session*> sessions_;
  std::unordered_map<std::string, std::size_t> connections_per_source_;
  std::unordered_map<std::string, TokenBucket> new_ids_per_source_;
};

// What per-source limits count by: the address, or its /64 for IPv6 (one subscriber's prefix).
std::string source_key(const asio::ip::address& address);

}  // namespace tervalon::server
