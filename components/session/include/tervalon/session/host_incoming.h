#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "tervalon/base/async.h"
#include "tervalon/session/rendezvous.h"
#include "tervalon/transport/node.h"

// The host's help for a controller that the rendezvous server announced: hole punching towards
// its candidates and binding at the relay with the same token. The host never dials; the
// connection arrives at the accept loop.
namespace tervalon::session::host {

// Anyone who knows this device's ID can have an announcement sent to it, so the addresses
// punched per announcement and the preparations running at once are bounded.
inline constexpr std::size_t kMaxIncomingCandidates = 8;
inline constexpr std::size_t kMaxPreparations = 16;

// Which candidates are punched: only unicast addresses that can be routed to, so that an
// announcement cannot aim the host's datagrams at itself, at a group or at a whole network.
// Loopback too only where controller and host share one machine, as in tests.
enum class PunchTargets { Routable, AlsoLoopback };

// Never unspecified, multicast, broadcast or reserved IPv4 (240/4), nor port 0; never loopback
// unless `targets` allows it. An IPv4 address mapped into IPv6 is judged as IPv4.
bool punchable(const asio::ip::udp::endpoint& target,
               PunchTargets targets = PunchTargets::Routable);

class RelayedSources;

// Shared by every preparation of one node: where they run, how long they punch, and how many
// may run at once. One per node, kept by whoever hands announcements over.
class Preparations {
 public:
  explicit Preparations(asio::any_io_executor executor,
                        std::size_t max_running = kMaxPreparations,
                        std::chrono::milliseconds punch = std::chrono::milliseconds(3000),
                        PunchTargets targets = PunchTargets::Routable)
      : executor_(std::move(executor)),
        max_running_(max_running),
        punch_(punch),
        targets_(targets) {}

  std::size_t running() const { return running_.load(); }
  // Where the relay sessions of announced controllers are noted for the host's sign-in limits.
  void note_relayed_in(std::shared_ptr<RelayedSources> relayed) { relayed_ = std::move(relayed); }

 private:
  friend bool prepare_incoming(const transport::Node&, const rendezvous::IncomingRequest&,
                               const std::shared_ptr<Preparations>&);
  asio::any_io_executor executor_;
  std::size_t max_running_;
  std::chrono::milliseconds punch_;
  PunchTargets targets_;
  std::shared_ptr<RelayedSources> relayed_;
  std::atomic<std::size_t> running_{0};
};

// Starts punching towards the request's punchable candidates (at most kMaxIncomingCandidates of
// them) for 3 s and, at the same time, the relay binding; returns at once, before anything is
// sent. False (nothing started) while the most preparations are already running. A relay
// session is noted as the announced controller's whenever one is offered.
bool prepare_incoming(const transport::Node& node, const rendezvous::IncomingRequest& request,
                      const std::shared_ptr<Preparations>& preparations);

}  // namespace tervalon::session::host
