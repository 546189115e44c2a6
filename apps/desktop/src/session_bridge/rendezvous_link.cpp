/*
 * Keeps this computer registered with the rendezvous server and mirrors the client's status to the
 * page. restart_rendezvous drops the old client, reads the settings, starts a new one, stores it
 * in state.rendezvous and spawns watch_status for it. The watcher passes each status to
 * publish_if_current and ends once its client is no longer the stored one. Where both are held,
 * the status slot is locked before the rendezvous slot; restart_rendezvous releases the latter
 * before it sets a status.
 */
#include "session_bridge/rendezvous_link.h"

#include "session_bridge/identity.h"
#include "tervalon/base/text.h"
#include "tervalon/base/log.h"

namespace tervalon::desktop::bridge {
namespace {

namespace rv = session::rendezvous;

std::shared_ptr<spdlog::logger> logger() { return log::get("bridge"); }

// Two pointers match when neither owner orders before the other. An empty b matches nothing, so an
// emptied slot stops the old watcher.
bool same_client(const std::weak_ptr<rv::RendezvousClient>& a,
                 const std::shared_ptr<rv::RendezvousClient>& b) {
  // Owner identity: a client that is gone never equals a later one at the same address.
  return b && !a.owner_before(b) && !b.owner_before(a);
}

// A failed emit is logged and goes no further: the stored status stays as set and the watcher
// keeps running.
void emit_status(Emitter& emitter, const shell::ServerStatusUi& status) {
  try {
    emitter.emit("server-status", status.to_json());
  } catch (const std::exception& e) {
    logger()->warn("could not send the server status: {}", e.what());
  }
}

Task<void> watch_status(std::shared_ptr<const HostEnv> env, std::weak_ptr<shell::AppState> weak,
                        rv::StatusReceiver status, std::weak_ptr<rv::RendezvousClient> client) {
  for (;;) {
    auto current = status.current();
    {
      // This strong reference ends with the block, before the wait below, so a waiting watcher
      // does not hold the state.
      auto state = weak.lock();
      if (!state) co_return;
      if (!publish_if_current(*env->emitter, *state, client, current)) co_return;
    }
    auto next = co_await status.changed();
    if (!next) co_return;
  }
}

}  // namespace

std::shared_ptr<RendezvousLink> make_rendezvous_link(std::shared_ptr<const HostEnv> env) {
  auto link = std::make_shared<RendezvousLink>();
  link->preparations = std::make_shared<session::host::Preparations>(env->runtime.executor);
  link->preparations->note_relayed_in(env->relayed);
  // Moved last, because the lines above still read env.
  link->env = std::move(env);
  return link;
}

shell::ServerStatusUi server_status_ui(const rv::ServerStatus& status) {
  switch (status.kind) {
    case rv::ServerStatus::Kind::Connecting:
      return {shell::ServerStatusUi::State::Connecting, {}};
    case rv::ServerStatus::Kind::Online:
      return {shell::ServerStatusUi::State::Ready, {}};
    case rv::ServerStatus::Kind::Offline:
      break;
  }
  return shell::ServerStatusUi::error(status.text);
}

// Storing and sending happen under one lock, so the page gets statuses in the order they are
// stored.
void set_server_status(Emitter& emitter, shell::AppState& state, shell::ServerStatusUi status) {
  auto slot = state.server_status.lock();
  *slot = status;
  emit_status(emitter, status);
}

bool publish_if_current(Emitter& emitter, shell::AppState& state,
                        const std::weak_ptr<rv::RendezvousClient>& client,
                        const rv::ServerStatus& status) {
  const auto ui = server_status_ui(status);
  // Held from the check to the emit. If a restart empties the client slot just after the check,
  // its own status waits for this lock and lands last; if before, the check fails.
  auto slot = state.server_status.lock();
  {
    auto current = state.rendezvous.lock();
    if (!same_client(client, *current)) return false;
  }
  *slot = ui;
  emit_status(emitter, ui);
  return true;
}

void restart_rendezvous(RendezvousLink& link, const std::shared_ptr<shell::AppState>& state_ptr) {
  shell::AppState& state = *state_ptr;
  std::optional<transport::Node> node;
  {
    auto n = state.node.lock();
    node = *n;
  }
  // Without a node the old client and the shown status stay as they are.
  if (!node) return;

  // The name may run a program: worked out before any lock.
  const std::string name = computer_name();
  std::string server, key, device_id;
  config::ConfigResult<std::array<std::uint8_t, 32>> seed;
  {
    auto cfg = state.config->lock();
    server = cfg->rendezvous_server;
    key = cfg->server_key;
    device_id = cfg->device_id;
    seed = cfg->identity_secret();
  }

  {
    // Dropped outside the lock: the last holder's drop ends the client's task.
    std::shared_ptr<rv::RendezvousClient> old;
    auto slot = state.rendezvous.lock();
    // The move leaves the slot empty, so from here on the old client's watcher can publish
    // nothing.
    old = std::move(*slot);
    slot.unlock();
  }

  if (text::trim_white_space(server).empty() || text::trim_white_space(key).empty()) {
    set_server_status(*link.env->emitter, state, {});
    return;
  }
  if (!seed) {
    // The old client is gone already; "ready" must not stay on screen.
    logger()->error("the identity key cannot be read: {}", seed.error().to_string());
    set_server_status(*link.env->emitter, state,
                      shell::ServerStatusUi::error("This computer's identity key cannot be read: " +
                                                   seed.error().to_string()));
    return;
  }

  rv::RendezvousConfig config;
  config.server = std::move(server);
  config.server_key = std::move(key);
  config.device_id = std::move(device_id);
  config.device_name = name;
  config.identity_seed = *seed;

  // Holds its own node and a share of the preparations, not the link, so it does not depend on the
  // link's lifetime.
  rv::IncomingFn on_incoming = [node = *node, prep = link.preparations](rv::IncomingRequest r) {
    if (!session::host::prepare_incoming(node, r, prep)) {
      logger()->warn("an announced controller was not prepared for: too many at once");
    }
  };
  std::shared_ptr<rv::RendezvousClient> client =
      link.start_client
          ? link.start_client(*node, std::move(config), std::move(on_incoming))
          : rv::RendezvousClient::start(link.env->runtime.executor, *node, std::move(config),
                                        std::move(on_incoming), link.env->rendezvous_timing);
  auto status = client->status();
  std::weak_ptr<rv::RendezvousClient> weak_client = client;
  {
    std::shared_ptr<rv::RendezvousClient> replaced;
    auto slot = state.rendezvous.lock();
    // Usually empty here. If another restart stored a client meanwhile, that one is released after
    // the unlock.
    replaced = std::move(*slot);
    *slot = std::move(client);
    slot.unlock();
  }

  // The watcher needs the state only while it exists; it never keeps it (or the client) alive.
  std::weak_ptr<shell::AppState> weak_state = state_ptr;
  // Spawned after the slot is filled; earlier, the first publish_if_current could find no match
  // and end the watcher at once.
  asio::co_spawn(link.env->runtime.executor,
                 watch_status(link.env, std::move(weak_state), std::move(status),
                              std::move(weak_client)),
                 asio::detached);
}

}  // namespace tervalon::desktop::bridge
