/*
 * Assembles a host from the app's devices, settings and callbacks and starts it. start_hosting
 * builds a HostEnv, then start binds a node, stores it in the state, passes host_options to
 * start_host and stores the handle that the commands use. Bind and start failures end up as text
 * in host_error. The adapter classes connect HostEnv's interfaces to the app, the clock and the
 * system. SystemActions and the rendezvous restarter hold the state weakly, while start owns a
 * share of it for its own run.
 */
#include "session_bridge/host_start.h"

#include "session_bridge/approval.h"
#include "session_bridge/host_commands.h"
#include "session_bridge/host_events.h"
#include "session_bridge/identity.h"
#include "tervalon/base/log.h"
#include "tervalon/input/system.h"
#include "tervalon/wayland/portal.h"

namespace tervalon::desktop::bridge {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("bridge"); }

void set_host_error(shell::AppState& state, std::string text) {
  auto e = state.host_error.lock();
  *e = std::move(text);
}

}  // namespace

// The callback reads both stores on each call, so a changed password counts from the next call
// without a new host. It shares the two locked objects, not the whole state.
session::host::PasswordsFn passwords_callback(
    std::shared_ptr<shell::Locked<config::DeviceConfig>> config,
    std::shared_ptr<shell::Locked<std::string>> temp_password) {
  return [config = std::move(config), temp = std::move(temp_password)] {
    transport::auth::HostPasswords p;
    // Both locks are held together so that the three values belong to one moment. Code that needs
    // both must also take config first, or two threads could wait for each other.
    auto cfg = config->lock();
    auto t = temp->lock();
    p.temporary = *t;
    p.permanent = cfg->permanent_password_hash;
    p.two_factor = cfg->two_factor_secret;
    cfg.unlock();
    t.unlock();
    return p;
  };
}

session::host::HostOptions host_options(std::shared_ptr<const HostEnv> env,
                                        const std::shared_ptr<shell::AppState>& state,
                                        transport::Node node, protocol::Hello hello) {
  session::host::HostOptions o{.node = std::move(node)};
  o.hello = std::move(hello);
  o.passwords = passwords_callback(state->config, state->temp_password);
  o.injector_factory = env->devices.injector_factory;
  o.approve = approver(env, state);
  o.clipboard_factory = env->devices.clipboard_factory;
  o.audio_devices = env->devices.audio_devices;
  o.on_action = action_handler(env->actions);
  // Each call makes a new list, so failure counts begin at zero with a new host.
  o.on_event = host_event_handler(env, std::make_shared<shell::Locked<FailedSignIns>>(),
                                  state->temp_password);
  o.open_desktop = env->devices.open_desktop;
  o.test_pattern = env->devices.test_pattern;
  o.relayed = env->relayed;
  o.runtime = env->runtime;
  // Runs last, so that the hook sees the filled-in options and its changes are not overwritten.
  if (env->adjust_host) env->adjust_host(o);
  return o;
}

// Takes both pointers by value, because the coroutine's body may run after the caller's own copies
// are gone.
Task<void> start(std::shared_ptr<const HostEnv> env, std::shared_ptr<shell::AppState> state) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(env->bind_address, ec);
  // The error_code overload reports a bad address here instead of throwing; nothing has been bound
  // or stored yet.
  if (ec) {
    set_host_error(*state, fmt::format("invalid address {}: {}", env->bind_address, ec.message()));
    co_return;
  }
  auto node = transport::Node::bind_or_any(env->runtime.executor, {ip, env->port});
  if (!node) {
    set_host_error(*state, node.error().to_string());
    co_return;
  }
  {
    auto n = state->node.lock();
    *n = *node;
  }

  // Worked out once: every controller of the run is greeted with it.
  const std::string name = computer_name();
  auto hello = our_hello(*state, name);
  auto host = session::host::start_host(host_options(env, state, *node, std::move(hello)));
  if (!host) {
    logger()->error("host failed to start: {}", host.error().to_string());
    set_host_error(*state, host.error().to_string());
  } else {
    auto h = state->host.lock();
    *h = std::move(*host);
  }
  // Comes after the node and host have been stored, so that the restarted rendezvous can find them
  // in the state. It also runs when start_host failed, but not after the early returns above.
  if (state->bridge.restart_rendezvous) state->bridge.restart_rendezvous();
  co_return;
}

namespace {

class AppSurface final : public Emitter, public WindowSystem {
 public:
  explicit AppSurface(AppHandle& app) : app_(app) {}
  void emit(std::string_view event, const Json& payload) override { app_.emit(event, payload); }
  void bring_forward(std::string_view label) override {
    // The closure may run after this call has returned, so it owns a copy of the label and refers
    // to the app, not to this object. The window is looked up only then, as it may be gone by that
    // time.
    app_.run_on_main([&app = app_, label = std::string(label)] {
      if (app.has_window(label)) app.unminimize_and_focus(label);
    });
  }

 private:
  AppHandle& app_;
};

class SteadyClock final : public HostClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_until(TimePoint deadline) override {
    // A deadline already past completes at once. A cancelled wait throws from the co_await,
    // because use_awaitable turns errors into exceptions.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

class SystemActions final : public LocalActions {
 public:
  explicit SystemActions(std::weak_ptr<shell::AppState> state) : state_(std::move(state)) {}
  Result<std::string> open_task_manager() override { return input::actions::open_task_manager(); }
  Status lock_screen() override { return input::actions::lock_screen(); }
  Status restart() override { return input::actions::restart(); }
  Result<bool> starts_at_login() override {
    auto state = state_.lock();
    // action_handler takes this error as "will not start by itself" and restarts all the same.
    if (!state || !state->launch_at_login) return fail("start at sign-in cannot be placed here");
    return state->launch_at_login->enabled();
  }
  std::expected<void, std::string> set_privacy(std::uint64_t session, bool on) override {
    auto state = state_.lock();
    if (!state || !state->privacy.set) return std::unexpected(std::string(kPrivacyUnavailable));
    return state->privacy.set(session, on);
  }

 private:
  // Weak, so that a host callback holding these actions does not keep the state alive; the methods
  // that need it lock it and return an error once it is gone.
  std::weak_ptr<shell::AppState> state_;
};

std::shared_ptr<const HostEnv> program_env(AppHandle& app, std::weak_ptr<shell::AppState> state) {
  return std::make_shared<const HostEnv>(HostEnv::for_app(app, std::move(state)));
}

}  // namespace

std::shared_ptr<HostClock> steady_host_clock() { return std::make_shared<SteadyClock>(); }

HostDevices HostDevices::system() {
  HostDevices d;
  d.injector_factory = [] { return ::tervalon::input::system(); };
  d.clipboard_factory = session::clipboard::system_clipboard;
  d.audio_devices = std::make_shared<session::SystemAudio>();
  // Only the portal asks the desktop's user; the other layers stay as they were.
  if (wayland::system_layer() == wayland::Layer::Portal) {
    // The consent is handed back as shared_ptr<void>, so the caller can hold it without knowing
    // its type.
    d.open_desktop = [](std::function<void()> asking) -> Result<std::shared_ptr<void>> {
      auto consent = wayland::desktop_consent(std::move(asking));
      if (!consent) return fail(std::move(consent.error()));
      return std::shared_ptr<void>(std::move(*consent));
    };
  }
  return d;
}

HostEnv HostEnv::for_app(AppHandle& app, std::weak_ptr<shell::AppState> state) {
  HostEnv env;
  // One object fills both roles. It keeps a plain reference, so the AppHandle must outlive the
  // environment and its copies.
  auto surface = std::make_shared<AppSurface>(app);
  env.emitter = surface;
  env.windows = surface;
  env.clock = steady_host_clock();
  env.actions = std::make_shared<SystemActions>(std::move(state));
  env.runtime = tervalon::Runtime{app.executor(), &app.blocking()};
  env.devices = HostDevices::system();
  return env;
}

Task<void> start_hosting(AppHandle& app, std::shared_ptr<shell::AppState> state) {
  auto env = program_env(app, state);
  co_await start(std::move(env), std::move(state));
}

std::function<void()> rendezvous_restarter(AppHandle& app, std::weak_ptr<shell::AppState> state) {
  // Built once and shared by copies of the returned function, so repeated restarts act on the same
  // link. Once the state is gone, calling that function does nothing.
  auto link = make_rendezvous_link(program_env(app, state));
  return [link, state = std::move(state)] {
    if (auto s = state.lock()) restart_rendezvous(*link, s);
  };
}

}  // namespace tervalon::desktop::bridge
