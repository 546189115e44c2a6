#pragma once

// The one application state: created by the set-up step, shared by every command, the bridge and
// the host's callbacks for the rest of the run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "state/history.h"
#include "state/launch_at_login.h"
#include "state/locked.h"
#include "tervalon/base/async.h"
#include "tervalon/config/config.h"
#include "tervalon/input/actions.h"
#include "tervalon/session/controller.h"
#include "tervalon/session/host.h"
#include "tervalon/session/rendezvous.h"
#include "tervalon/transport/node.h"
#include "ui_host/app.h"

namespace tervalon::desktop::shell {

// The rendezvous link as the page sees it: {"state": ...} with "detail" only for Error.
struct ServerStatusUi {
  enum class State { NotConfigured, Connecting, Ready, Error };
  State state = State::NotConfigured;
  std::string detail;  // Error only

  static ServerStatusUi error(std::string detail) { return {State::Error, std::move(detail)}; }
  Json to_json() const;
  friend bool operator==(const ServerStatusUi&, const ServerStatusUi&) = default;
};

// Open incoming-connection prompts. Numbers count from 1 within a run.
struct Approvals {
  Locked<std::map<std::uint64_t, ReplySender<session::host::Decision>>> pending;
  std::atomic<std::uint64_t> next_id{0};
};

// The privacy screen: host sessions that asked for it, and the block on local input while it is
// up. Lock `sessions` before `block`.
struct Privacy {
  Locked<std::set<std::uint64_t>> sessions;
  Locked<std::optional<input::actions::LocalInputBlock>> block;
  // Counts the attempts to put the screen up; changed and compared under `sessions`. An Escape
  // callback carries the number of its own screen, so a late one ends no later screen.
  std::atomic<std::uint64_t> screens{0};
  // Switches the privacy screen on or off for one host session (a partner's remote action);
  // the error text goes to the partner. Empty: the bridge answers that it isn't available.
  std::function<std::expected<void, std::string>(std::uint64_t session, bool on)> set;
};

// Who of the ids is online, as the rendezvous server answers; none when no answer was had.
using PresenceQuery =
    std::function<Task<std::optional<std::vector<std::string>>>(std::vector<std::string> ids)>;

// Time as the shell's commands read and wait for it; tests put in a clock of their own.
struct ShellClock {
  std::function<std::uint64_t()> unix_seconds;                   // default: the system clock
  std::function<Task<void>(std::chrono::milliseconds)> sleep;    // default: a runtime timer
  static ShellClock system();
};

// What the shell asks of the session bridge. The set-up step fills each with its default; the
// bridge replaces them with the real operations.
struct BridgeHooks {
  // This computer's name, computed once per run.
  std::function<std::string()> computer_name;
  // The addresses this computer is reached at on the local network, with `port`.
  std::function<std::vector<boost::asio::ip::udp::endpoint>(std::uint16_t port)> lan_addrs;
  // Replaces the rendezvous client by one made from the current settings (or by none).
  std::function<void()> restart_rendezvous;
  // This device's greeting to a partner.
  std::function<protocol::Hello()> our_hello;
  // The partner book as an outgoing connect uses it, by the partner's key (nine digits or the
  // address as typed). Empty: no saved passwords and nothing recorded.
  std::function<std::optional<std::string>(const std::string& key)> saved_password;
  std::function<void(const std::string& key, std::optional<std::string> password)> set_password;
  std::function<void(const std::string& key, const std::string& name, const std::string& os,
                     const std::vector<std::string>& mac_addresses)>
      record_partner;
  // The running rendezvous client's presence query; none while no client runs. Default: the
  // client in AppState::rendezvous.
  std::function<std::optional<PresenceQuery>()> presence;
};

// Lock order, where locks nest (every other user takes one lock at a time):
//   1. config, then host (taken and released while config stays locked), then temp_password,
//      then server_status, then host_error (the device information);
//   2. config, then temp_password (the host's sign-in secrets);
//   3. the host-event handler's failed sign-ins, then temp_password;
//   4. privacy.sessions, then privacy.block.
// The configuration and the partner book are never locked together. No lock is held across a
// network wait or a co_await.
struct AppState {
  AppState(std::filesystem::path config_dir, config::DeviceConfig config, std::string temp_password,
           BridgeHooks bridge, std::shared_ptr<const LaunchAtLogin> launch_at_login);

  const std::filesystem::path config_dir;
  // Shared so that the host's callbacks hold them without holding the whole state.
  const std::shared_ptr<Locked<config::DeviceConfig>> config;
  const std::shared_ptr<Locked<std::string>> temp_password;  // in memory only
  Locked<std::optional<transport::Node>> node;
  Locked<std::shared_ptr<session::host::HostHandle>> host;
  Locked<std::optional<std::string>> host_error;
  Locked<std::shared_ptr<session::rendezvous::RendezvousClient>> rendezvous;
  Locked<ServerStatusUi> server_status;
  Approvals approvals;
  // Open tabs by tab number.
  Locked<std::map<std::uint64_t, std::shared_ptr<session::controller::ControllerSession>>> sessions;
  // Connects under way, counted against the tab limit; changed only under the sessions lock.
  std::size_t tabs_reserved = 0;
  // The next tab number; a failed connect takes none.
  std::atomic<std::uint64_t> next_tab{1};
  History history;  // locks itself
  // The two-factor secret of the last set-up, not yet confirmed; never saved.
  Locked<std::optional<std::string>> pending_two_factor;
  Privacy privacy;

  // Not part of the state proper: what the shell reaches outside itself.
  BridgeHooks bridge;
  ShellClock clock = ShellClock::system();
  std::shared_ptr<const LaunchAtLogin> launch_at_login;  // null where it cannot be placed
};

}  // namespace tervalon::desktop::shell
