/*
 * Opens an outgoing session and gives it a tab. connect first checks what needs no network
 * (password, node, tab limit, own ID, rendezvous client), then reaches the host by ID or by
 * address, and updates the partner book through the state's hooks. After that the tab gets its
 * number, picture sink and services, enters the table under the slot reserved for it, and its
 * event pump starts, put off until after the answer if the caller asks for that. The network steps
 * go through Connectors, which a caller can replace; Connectors::engine supplies the real ones.
 */
#include "session_bridge/connect.h"

#include <fmt/format.h>

#include "tervalon/base/log.h"
#include "tervalon/base/text.h"

#include "session_bridge/tab_events.h"
#include "tervalon/config/config.h"
#include "tervalon/services/clipboard_sync.h"
#include "tervalon/session/host.h"
#include "tervalon/services/voice.h"

namespace tervalon::desktop::bridge {
namespace ctl = session::controller;

std::string tab_limit_text() {
  return fmt::format("You can have {} sessions open at once \u2014 close one first", kMaxTabs);
}

namespace {

// A slot under the tab limit, held from the start of a connect until its tab is in the table or
// it failed, so that connects running at once never open more tabs than the limit.
class TabSlot {
 public:
  // Does not raise the count itself: reserve has done so already, and the object only takes on the
  // duty to give it back.
  explicit TabSlot(shell::AppState& state) : state_(&state) {}
  TabSlot(const TabSlot&) = delete;
  TabSlot& operator=(const TabSlot&) = delete;
  ~TabSlot() {
    if (!state_) return;
    // Held for the lock alone, which guards tabs_reserved as well as the table.
    auto sessions = state_->sessions.lock();
    --state_->tabs_reserved;
  }
  static std::optional<TabSlot> reserve(shell::AppState& state) {
    auto sessions = state.sessions.lock();
    // Open tabs and connects under way count together: if the limit were 4, three open tabs and
    // one running connect would refuse the next.
    if (sessions->size() + state.tabs_reserved >= kMaxTabs) return std::nullopt;
    ++state.tabs_reserved;
    // Built in place because a TabSlot can be neither copied nor moved.
    return std::optional<TabSlot>(std::in_place, state);
  }
  // Puts the session in the table under the slot it held.
  void fill(std::uint64_t tab, std::shared_ptr<ctl::ControllerSession> session) {
    // The tab goes in and the reservation comes off under one lock, so the sum checked in reserve
    // stays the same and no other connect can take the place in between.
    auto sessions = state_->sessions.lock();
    (*sessions)[tab] = std::move(session);
    --state_->tabs_reserved;
    // Tells the destructor that the slot is used up. It also means fill may be called only once.
    state_ = nullptr;
  }

 private:
  shell::AppState* state_;
};

}  // namespace

// Saved passwords and partner records are stored under this key. A valid device ID is normalized;
// other text counts as an address and loses only its outer spaces, so " host.lan " becomes
// "host.lan" while "Host.lan" remains a key of its own.
std::string partner_key(std::string_view target) {
  if (config::is_valid_device_id(target)) return config::normalize_device_id(target);
  return std::string(tervalon::text::trim_ascii_space(target));
}

bool is_wrong_password(const Error& error) { return error.has_kind(ctl::kWrongPasswordKind); }

Json connected_json(std::uint64_t tab, const ctl::ControllerSession& session) {
  const auto& peer = session.peer();
  const auto& info = session.display();
  Json displays = Json::array();
  for (const auto& d : info.displays) {
    Json j = Json::object();
    j["id"] = d.id;
    j["name"] = d.name;
    j["width"] = d.width;
    j["height"] = d.height;
    j["primary"] = d.primary;
    displays.push_back(std::move(j));
  }
  const bool v7 = peer.protocol_version >= ctl::kChatVersion;
  Json j = Json::object();
  j["tab"] = tab;
  j["peerName"] = peer.device_name;
  j["peerOs"] = peer.os;
  j["displays"] = std::move(displays);
  j["activeDisplay"] = info.active_display;
  j["controlAllowed"] = info.control_allowed;
  j["relayed"] = session.route().relayed();
  j["chat"] = v7;
  // Needs both a partner new enough and the right to control, so a view-only session gets false
  // whatever its version.
  j["actions"] = peer.protocol_version >= ctl::kActionVersion && info.control_allowed;
  return j;
}

Connectors Connectors::engine() {
  Connectors c;
  c.lookup = [](std::shared_ptr<const session::rendezvous::RendezvousClient> rc,
                std::string id) { return rc->request(std::move(id)); };
  c.by_path = [](transport::Node node, ctl::PeerPath path, ctl::SignIn sign_in,
                 ctl::ProgressFn progress, ctl::Options options) {
    return ctl::connect_path(std::move(node), std::move(path), std::move(sign_in),
                             std::move(progress), std::move(options));
  };
  c.by_addr = [](transport::Node node, std::string target, std::uint16_t port,
                 ctl::SignIn sign_in, ctl::ProgressFn progress, ctl::Options options) {
    return ctl::connect_addr(std::move(node), std::move(target), port, std::move(sign_in),
                             std::move(progress), std::move(options));
  };
  c.start_services = [](const ctl::ControllerSession& s) -> Task<void> {
    co_await s.start_clipboard(session::ClipboardFactory(session::clipboard::system_clipboard));
    s.start_voice(std::make_shared<session::SystemAudio>());
  };
  c.options = [](AppHandle& app) {
    ctl::Options o;
    o.runtime = tervalon::Runtime{app.executor(), &app.blocking()};
    return o;
  };
  return c;
}

// Errors come back as text for the page. `state` and `request` are by value and live in the
// coroutine's frame through every wait; `app` is a reference and must outlive the connect.
Task<std::expected<Json, std::string>> connect(AppHandle& app,
                                               std::shared_ptr<shell::AppState> state,
                                               ConnectRequest request, Connectors connectors) {
  using R = std::expected<Json, std::string>;
  auto& hooks = state->bridge;
  // 1. The partner's key.
  const bool by_id = config::is_valid_device_id(request.target);
  const std::string key = partner_key(request.target);

  // 2. The password: typed, or the one saved under the key.
  const bool used_saved = request.password.empty();
  std::string password = request.password;
  if (used_saved) {
    std::optional<std::string> saved;
    if (hooks.saved_password) saved = hooks.saved_password(key);
    if (!saved) co_return R(std::unexpect, std::string(kEnterPassword));
    password = std::move(*saved);
  }

  // 3. The node.
  std::optional<transport::Node> node;
  {
    auto n = state->node.lock();
    // Copied so that the lock is released before the long waits below.
    node = *n;
  }
  if (!node) {
    // Hosting gave up binding for good: say why rather than "still starting" for the whole run.
    std::optional<std::string> host_error = *state->host_error.lock();
    co_return R(std::unexpect, host_error ? *host_error : std::string(kStillStarting));
  }

  // 4. The tab limit, held until the tab is in the table or the connect failed.
  auto slot = TabSlot::reserve(*state);
  // From here on every early return gives the slot back through its destructor.
  if (!slot) co_return R(std::unexpect, tab_limit_text());

  // 5. Progress, greeting, code.
  auto events = request.events;
  ctl::ProgressFn on_progress = [events](std::uint8_t stage) {
    if (!events) return;
    try {
      events->send_json(progress_event(stage));
    } catch (const std::exception&) {
      // A progress record that cannot be sent is not worth failing the connect for.
    }
  };
  ctl::SignIn sign_in;
  sign_in.hello = hooks.our_hello ? hooks.our_hello() : protocol::Hello{};
  sign_in.password = std::move(password);
  sign_in.code = request.code.value_or(std::string());

  // 6. Device IDs only: not our own, and only with a rendezvous client.
  std::shared_ptr<session::rendezvous::RendezvousClient> client;
  if (by_id) {
    {
      auto cfg = state->config->lock();
      // Both sides are device IDs here; the key was normalized because by_id holds.
      if (cfg->device_id == key) co_return R(std::unexpect, std::string(kOwnId));
    }
    {
      auto rc = state->rendezvous.lock();
      client = *rc;
    }
    if (!client) co_return R(std::unexpect, std::string(kNoServer));
  }

  // 7./8. Reach the host and sign in.
  auto options = connectors.options(app);
  // Starts as a failure only to hold some value; each branch below replaces it.
  Result<ctl::Started> started = fail("");
  if (by_id) {
    // What the engine's connect by ID does, in two steps so each can be watched on its own.
    on_progress(ctl::kStageLocating);
    Result<ctl::PeerPath> path = co_await connectors.lookup(client, key);
    if (path) {
      // Set for a connect by ID only, as an address gives no ID to expect.
      sign_in.expected_device_id = key;
      started = co_await connectors.by_path(*node, std::move(*path), std::move(sign_in),
                                            on_progress, std::move(options));
    } else {
      started = std::unexpected(std::move(path.error()));
    }
  } else {
    started = co_await connectors.by_addr(*node, request.target, kDefaultPort, std::move(sign_in),
                                          on_progress, std::move(options));
  }
  on_progress = nullptr;

  // 9. Failure: only a wrong saved password is forgotten.
  if (!started) {
    // A mistyped password leaves the saved one alone, and so does any other error, such as a host
    // that cannot be reached.
    if (used_saved && is_wrong_password(started.error())) {
      if (hooks.set_password) hooks.set_password(key, std::nullopt);
      co_return R(std::unexpect, std::string(kSavedPasswordFailed));
    }
    co_return R(std::unexpect, started.error().to_string());
  }

  // 10. Success.
  auto session = std::move(started->session);
  const auto& peer = session->peer();
  if (hooks.record_partner) hooks.record_partner(key, peer.device_name, peer.os, peer.mac_addresses);
  // A typed password that worked is stored when `remember` is set and otherwise clears what was
  // stored before. A saved one that worked stays as it is.
  if (!used_saved && hooks.set_password) {
    hooks.set_password(key, request.remember ? std::optional<std::string>(request.password)
                                             : std::nullopt);
  }
  // Atomic, so connects that finish together still get different numbers.
  const std::uint64_t tab = state->next_tab.fetch_add(1);
  Json connected = connected_json(tab, *session);
  std::shared_ptr<picture::Sink> sink;
  if (request.native_picture) {
    picture::Callbacks callbacks;
    callbacks.event = [events = request.events](const Json& j) {
      if (events) events->send_json(j);
    };
    // Holds the state weakly, so the callback alone does not keep it alive; once the state is
    // gone, a keyframe request does nothing.
    callbacks.keyframe = [weak = std::weak_ptr<shell::AppState>(state), tab] {
      if (auto s = weak.lock()) ask_keyframe(*s, tab);
    };
    // Failing to open the native picture does not fail the connect: the sink stays null and
    // "nativePicture" tells the page to draw the video itself.
    auto opened = app.open_picture(tab, std::move(callbacks));
    if (opened) sink = std::move(*opened);
    else log::get("bridge")->info("tab {}: the page decodes and draws the video: {}", tab, opened.error());
  }
  connected["nativePicture"] = sink != nullptr;
  if (connectors.start_services) co_await connectors.start_services(*session);
  // From here on commands that name this tab can find the session, with its services already
  // started.
  slot->fill(tab, session);
  // The pump is handed on as a std::function, which must be copyable, so the receiver sits behind
  // a shared pointer. The pump moves it out and must therefore run once only.
  auto queue = std::make_shared<ctl::EventReceiver>(std::move(started->events));
  auto pump = [executor = app.executor(), state, queue, video = std::move(request.video),
               channel = std::move(request.events), tab, sink = std::move(sink)] {
    asio::co_spawn(executor,
                   tab_event_pump(state, executor, std::move(*queue), video, channel, tab, sink),
                   asio::detached);
  };
  // The page learns the tab number from the answer; putting the pump off keeps the tab's events
  // from arriving before it.
  if (request.after_answer) request.after_answer(std::move(pump));
  else pump();
  co_return R(std::move(connected));
}

Task<shell::Reply> cmd_connect(shell::Context ctx, shell::Args args) {
  ConnectRequest r;
  r.target = args.text("target");
  r.password = args.text("password");
  r.code = args.optional_text("code");
  r.remember = args.boolean("remember");
  r.video = args.channel("video");
  r.events = args.channel("events");
  // Only the exact text "native" asks for the native picture; a missing or different value leaves
  // the video to the page.
  r.native_picture = args.optional_text("picture") == std::optional<std::string>("native");
  r.after_answer = [ctx](std::function<void()> fn) { ctx.after_answer(std::move(fn)); };
  co_return co_await connect(ctx.app, ctx.state, std::move(r), Connectors::engine());
}

}  // namespace tervalon::desktop::bridge
