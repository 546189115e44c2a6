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

// Shared by every preparation of one node: where they run, how long they punch, and how many
// may run at once. One per node, kept by whoever hands announcements over.
class Preparations {
 public:
  explicit Preparations(asio::any_io_executor executor,
                        std::size_t max_running = kMaxPreparations,
                        std::chrono::milliseconds punch = std::chrono::milliseconds(3000))
      : executor_(std::move(executor)), max_running_(max_running), punch_(punch) {}

  std::size_t running() const { return running_.load(); }

 private:
  friend bool prepare_incoming(const transport::Node&, const rendezvous::IncomingRequest&,
                               const std::shared_ptr<Preparations>&);
  asio::any_io_executor executor_;
  std::size_t max_running_;
  std::chrono::milliseconds punch_;
  std::atomic<std::size_t> running_{0};
};

// Starts punching towards the request's candidates (at most kMaxIncomingCandidates of them) for
// 3 s and, at the same time, the relay binding; returns at once, before anything is sent. False
// (nothing started) while the most preparations are already running.
bool prepare_incoming(const transport::Node& node, const rendezvous::IncomingRequest& request,
                      const std::shared_ptr<Preparations>& preparations);

}  // namespace tervalon::session::host
