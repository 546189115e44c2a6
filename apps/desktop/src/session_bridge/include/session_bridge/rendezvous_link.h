#pragma once

// The application's one link to the rendezvous server and its status on the page.

#include <memory>

#include "session_bridge/host_env.h"
#include "state/state.h"
#include "tervalon/session/host_incoming.h"
#include "tervalon/session/rendezvous.h"

namespace tervalon::desktop::bridge {

// What the link needs beyond the state: how to start a client (tests see the configuration) and
// the preparations of announced controllers.
struct RendezvousLink {
  using StartFn = std::function<std::shared_ptr<session::rendezvous::RendezvousClient>(
      transport::Node node, session::rendezvous::RendezvousConfig config,
      session::rendezvous::IncomingFn on_incoming)>;

  std::shared_ptr<const HostEnv> env;
  StartFn start_client;  // empty: RendezvousClient::start on the env's runtime
  // Shared by every client of the run: caps the preparations running at once.
  std::shared_ptr<session::host::Preparations> preparations;
};

std::shared_ptr<RendezvousLink> make_rendezvous_link(std::shared_ptr<const HostEnv> env);

// The engine's state as the page sees it.
shell::ServerStatusUi server_status_ui(const session::rendezvous::ServerStatus& status);

// Stores the status and emits "server-status" with it. The emit happens under the status's lock,
// so the page sees the statuses in the order they were stored.
void set_server_status(Emitter& emitter, shell::AppState& state, shell::ServerStatusUi status);

// Stores and emits `status` only while `client` is still the current client; the check is made
// under the status's lock, so the status of a replaced client never overwrites a newer one.
// False when it was not current.
bool publish_if_current(Emitter& emitter, shell::AppState& state,
                        const std::weak_ptr<session::rendezvous::RendezvousClient>& client,
                        const session::rendezvous::ServerStatus& status);

// Replaces the current client by one made from the current settings, or by none. Does nothing
// without a bound node. Never waits on the network.
void restart_rendezvous(RendezvousLink& link, const std::shared_ptr<shell::AppState>& state);

}  // namespace tervalon::desktop::bridge
