#pragma once

// What the hosting side of the bridge reaches outside the application state: the page's events,
// the main window, time, the local actions and the device layers. The program's come from the UI
// host (HostEnv::for_app); tests hand in their own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/state.h"
#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/services/clipboard_sync.h"
#include "tervalon/session/host.h"
#include "tervalon/session/rendezvous.h"
#include "tervalon/base/async.h"
#include "tervalon/services/voice.h"
#include "ui_host/app.h"

namespace tervalon::desktop::bridge {

// Broadcasts an event to every window of the application. Never waits.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// The application's windows as the approval prompt needs them.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // When a window of this label exists: un-minimize it, then give it focus. Failures are
  // ignored; never waits.
  virtual void bring_forward(std::string_view label) = 0;
};

// Monotonic time, and waiting for it.
class HostClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~HostClock() = default;
  virtual TimePoint now() = 0;
  // Completes at `deadline`; cancellable.
  virtual Task<void> sleep_until(TimePoint deadline) = 0;
};
std::shared_ptr<HostClock> steady_host_clock();

// What a controller may have this computer do. Each may block.
class LocalActions {
 public:
  virtual ~LocalActions() = default;
  // The task manager's name as the user knows it.
  virtual Result<std::string> open_task_manager() = 0;
  virtual Status lock_screen() = 0;
  virtual Status restart() = 0;
  // Whether the program starts when the user signs in.
  virtual Result<bool> starts_at_login() = 0;
  // The privacy screen for one host session; the error text goes to the partner unchanged.
  virtual std::expected<void, std::string> set_privacy(std::uint64_t session, bool on) = 0;
};

// The answer while this build has no privacy screen.
inline constexpr std::string_view kPrivacyUnavailable =
    "Privacy mode isn't available: this computer has no privacy screen yet";

// The input, clipboard, audio and screen the host works on.
struct HostDevices {
  session::input::InjectorFactory injector_factory;
  session::ClipboardFactory clipboard_factory;
  std::shared_ptr<session::AudioDevices> audio_devices;
  // Set where the desktop asks its user before the screen is shown to a partner.
  session::host::DesktopFn open_desktop;
  // Set: the synthetic picture instead of the screen (tests).
  std::optional<session::pipeline::TestPatternSize> test_pattern;

  // The system's input, clipboard and screen layers (X11, or those of a Wayland session) and the
  // ALSA default devices.
  static HostDevices system();
};

inline constexpr std::uint16_t kHostPort = 21118;
inline constexpr std::string_view kHostAddress = "0.0.0.0";
inline constexpr std::chrono::seconds kApprovalWait{30};
// Wrong passwords within the window that renew the one-time password: this many from one source,
// or kFailedSignInsInAll from all sources together; at most once per kRenewalGap, so that
// strangers cannot keep changing the password under the rightful user's hands.
inline constexpr std::chrono::seconds kFailedSignInWindow{600};
inline constexpr std::size_t kFailedSignInLimit = 5;
inline constexpr std::size_t kFailedSignInsInAll = 100;
inline constexpr std::chrono::seconds kRenewalGap{600};

struct HostEnv {
  std::shared_ptr<Emitter> emitter;
  std::shared_ptr<WindowSystem> windows;
  std::shared_ptr<HostClock> clock;
  std::shared_ptr<LocalActions> actions;
  tervalon::Runtime runtime;
  HostDevices devices;

  // Where the node is bound: the address and the preferred port (the system picks another when
  // that one is taken).
  std::string bind_address = std::string(kHostAddress);
  std::uint16_t port = kHostPort;
  // Tests shorten the engine's limits and the rendezvous client's pauses here.
  std::function<void(session::host::HostOptions&)> adjust_host;
  session::rendezvous::Timing rendezvous_timing;
  // The relay sessions of announced controllers, noted by the rendezvous link for the host.
  std::shared_ptr<session::host::RelayedSources> relayed =
      std::make_shared<session::host::RelayedSources>();

  // The program's: events and windows through `app`, its runtime, the system's clock, actions
  // and devices. The privacy screen and the launch-at-login query are reached through `state`.
  static HostEnv for_app(AppHandle& app, std::weak_ptr<shell::AppState> state);
};

// The application's main window, which a prompt brings forward.
inline constexpr std::string_view kMainWindow = "main";

}  // namespace tervalon::desktop::bridge
