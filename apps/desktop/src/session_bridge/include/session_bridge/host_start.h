#pragma once

// Hosting from start-up on: the node, the host with its callbacks, then the rendezvous link.

#include <memory>

#include "session_bridge/host_env.h"
#include "session_bridge/rendezvous_link.h"
#include "state/state.h"
#include "tervalon/session/host.h"
#include "ui_host/app.h"

namespace tervalon::desktop::bridge {

// The sign-in secrets as they are now: the one-time password, the permanent password's hash and
// the two-factor secret.
session::host::PasswordsFn passwords_callback(
    std::shared_ptr<shell::Locked<config::DeviceConfig>> config,
    std::shared_ptr<shell::Locked<std::string>> temp_password);

// The host's options for this application.
session::host::HostOptions host_options(std::shared_ptr<const HostEnv> env,
                                        const std::shared_ptr<shell::AppState>& state,
                                        transport::Node node, protocol::Hello hello);

// Binds the node (0.0.0.0:21118, else a port the system picks), starts the host on it and then
// the rendezvous link through state->bridge.restart_rendezvous. Each failure is kept in
// AppState::host_error with its causes; without a node nothing else runs.
Task<void> start(std::shared_ptr<const HostEnv> env, std::shared_ptr<shell::AppState> state);

// The set-up step's hosting start-up for the program (SetupHooks::start_hosting).
Task<void> start_hosting(AppHandle& app, std::shared_ptr<shell::AppState> state);
// The program's restart of the rendezvous link (BridgeHooks::restart_rendezvous), for a state
// that exists; it does not keep the state alive.
std::function<void()> rendezvous_restarter(AppHandle& app, std::weak_ptr<shell::AppState> state);

}  // namespace tervalon::desktop::bridge
