#pragma once

// The outgoing connect: one session by device ID (through the rendezvous server) or by typed
// address, signed in and turned into a tab whose events the tab's pump carries.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/commands.h"
#include "state/state.h"
#include "tervalon/base/async.h"
#include "tervalon/session/controller.h"
#include "tervalon/session/rendezvous.h"
#include "ui_host/app.h"

namespace tervalon::desktop::bridge {

inline constexpr std::size_t kMaxTabs = 8;
inline constexpr std::uint16_t kDefaultPort = 21118;

inline constexpr std::string_view kEnterPassword = "Enter the password";
inline constexpr std::string_view kStillStarting =
    "Tervalon is still starting, try again in a moment";
inline constexpr std::string_view kOwnId = "That is this computer's own ID";
inline constexpr std::string_view kNoServer =
    "Set up the Tervalon server in Settings to connect by ID (or enter an IP address on the same "
    "network)";
inline constexpr std::string_view kSavedPasswordFailed =
    "The saved password no longer works \u2014 enter the password";
std::string tab_limit_text();  // "You can have 8 sessions open at once — close one first"

// The partner's key: nine digits for a device ID, else the target without surrounding blanks.
std::string partner_key(std::string_view target);

// The sign-in failed because the password was wrong (not merely a text that mentions one).
bool is_wrong_password(const Error& error);

// How a connect reaches the host; the engine's by default, replaced in tests. By ID it is the
// rendezvous lookup, then the path's candidates and relay.
struct Connectors {
  std::function<Task<Result<session::controller::PeerPath>>(
      std::shared_ptr<const session::rendezvous::RendezvousClient>, std::string device_id)>
      lookup;
  std::function<Task<Result<session::controller::Started>>(
      transport::Node, session::controller::PeerPath, session::controller::SignIn,
      session::controller::ProgressFn, session::controller::Options)>
      by_path;
  std::function<Task<Result<session::controller::Started>>(
      transport::Node, std::string target, std::uint16_t default_port,
      session::controller::SignIn, session::controller::ProgressFn, session::controller::Options)>
      by_addr;
  // Clipboard and voice of a new session; the real X11 clipboard and ALSA by default.
  std::function<Task<void>(const session::controller::ControllerSession&)> start_services;
  // Where the session's work runs, and its options.
  std::function<session::controller::Options(AppHandle&)> options;

  static Connectors engine();
};

struct ConnectRequest {
  std::string target;
  std::string password;
  std::optional<std::string> code;
  bool remember = false;
  std::shared_ptr<Channel> video;
  std::shared_ptr<Channel> events;
  // The page asks the window to decode and draw the video itself ("native"); where it cannot,
  // the video goes to the page as ever.
  bool native_picture = false;
  // Starts the tab's pump once the answer is on its way, so that the page knows the tab before
  // its first event; empty: at once.
  std::function<void(std::function<void()>)> after_answer;
};

// The `Connected` record of a signed-in session.
Json connected_json(std::uint64_t tab, const session::controller::ControllerSession& session);

Task<std::expected<Json, std::string>> connect(AppHandle& app,
                                               std::shared_ptr<shell::AppState> state,
                                               ConnectRequest request, Connectors connectors);

// The command "connect".
Task<shell::Reply> cmd_connect(shell::Context ctx, shell::Args args);

}  // namespace tervalon::desktop::bridge
