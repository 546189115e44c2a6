/*
 * Gets the host's network node ready for a controller that has been announced but has not
 * connected yet. prepare_incoming takes one of a limited number of slots, filters the announced
 * addresses through punchable and starts prepare as a detached task, which punches towards them
 * and binds the relay side by side. The slot count lives in the shared Preparations, which the
 * completion handler keeps alive until it gives the slot back.
 */
#include "tervalon/session/host_incoming.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tervalon/base/log.h"
#include "tervalon/session/host.h"

namespace tervalon::session::host {

namespace {

using namespace asio::experimental::awaitable_operators;

Task<void> prepare(transport::Node node, std::vector<asio::ip::udp::endpoint> addrs,
                   std::optional<transport::Relay> relay, std::chrono::milliseconds punch) {
  co_await (node.punch(std::move(addrs), punch) && node.relay_bind(std::move(relay)));
}

}  // namespace

bool punchable(const asio::ip::udp::endpoint& target, PunchTargets targets) {
  if (target.port() == 0) return false;
  auto addr = target.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_unspecified() || addr.is_multicast()) return false;
  if (addr.is_loopback()) return targets == PunchTargets::AlsoLoopback;
  if (addr.is_v4()) {
    const auto first = addr.to_v4().to_bytes()[0];
    // "This network" (0/8), and the reserved 240/4 that holds the broadcast address.
    if (first == 0 || first >= 240) return false;
  }
  return true;
}

bool prepare_incoming(const transport::Node& node, const rendezvous::IncomingRequest& request,
                      const std::shared_ptr<Preparations>& preparations) {
  auto& p = *preparations;
  std::size_t now = p.running_.load();
  do {
    if (now >= p.max_running_) {
      log::get("host")->warn("announced controller {} ignored: {} preparations already running",
                             request.controller_id, now);
      return false;
    }
  } while (!p.running_.compare_exchange_weak(now, now + 1));
  if (p.relayed_ && request.path.relay)
    p.relayed_->vouch(request.path.relay->addr, request.controller_id);

  std::vector<asio::ip::udp::endpoint> addrs;
  for (const auto& a : request.path.addrs) {
    // Only accepted addresses count towards the cap; unusable ones take no place.
    if (addrs.size() == kMaxIncomingCandidates) break;
    if (punchable(a, p.targets_)) addrs.push_back(a);
  }
  auto task = prepare(node, std::move(addrs), request.path.relay, p.punch_);
  // The count drops when the task ends, however it ends.
  asio::co_spawn(asio::make_strand(p.executor_), std::move(task),
                 [preparations](std::exception_ptr) { --preparations->running_; });
  return true;
}

}  // namespace tervalon::session::host
