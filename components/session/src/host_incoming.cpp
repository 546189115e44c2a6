#include "tervalon/session/host_incoming.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tervalon/base/log.h"

namespace tervalon::session::host {

namespace {

using namespace asio::experimental::awaitable_operators;

Task<void> prepare(transport::Node node, std::vector<asio::ip::udp::endpoint> addrs,
                   std::optional<transport::Relay> relay, std::chrono::milliseconds punch) {
  co_await (node.punch(std::move(addrs), punch) && node.relay_bind(std::move(relay)));
}

}  // namespace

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

  auto addrs = request.path.addrs;
  if (addrs.size() > kMaxIncomingCandidates) addrs.resize(kMaxIncomingCandidates);
  auto task = prepare(node, std::move(addrs), request.path.relay, p.punch_);
  // The count drops when the task ends, however it ends.
  asio::co_spawn(asio::make_strand(p.executor_), std::move(task),
                 [preparations](std::exception_ptr) { --preparations->running_; });
  return true;
}

}  // namespace tervalon::session::host
