#pragma once

// The privacy screen: while any host session asks for it, every monitor is covered by a dark
// window that the screen capture leaves out, and local keyboard and mouse are blocked. Three
// presses of Escape at the computer end it for everyone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/state.h"
#include "tervalon/base/error.h"
#include "tervalon/input/actions.h"
#include "ui_host/app.h"

namespace tervalon::desktop::shell::privacy {

inline constexpr std::string_view kTitle = "Tervalon privacy screen";
inline constexpr std::string_view kLabelPrefix = "privacy-";
inline constexpr std::string_view kUnavailable = "Privacy mode isn't available: ";

// What the screen is made of besides the windows; tests pass their own.
struct Devices {
  // Starts blocking local input; `on_escape` runs on a thread of its own.
  std::function<Result<input::actions::LocalInputBlock>(std::function<void()> on_escape)> block;
  // Sets or clears the title of the windows the capture leaves out.
  std::function<void(std::optional<std::string> title)> hide_from_capture;
  // Tells every host session that privacy mode was ended at the computer.
  std::function<void(AppState& state)> tell_host;
};
// The X input grabs, the capture's exclusion and the running host.
Devices system_devices();

// Adds (on) or removes (off) a host session's request; the first puts the screen up, the last
// takes it down. Not on the main thread: it waits for window work there. Errors are the texts
// the controller is answered with.
Status set(AppHandle& app, const std::shared_ptr<AppState>& state, std::uint64_t session, bool on,
           const Devices& devices = system_devices());

// Three Escapes at the computer, reported by the block of screen number `screen`: every
// session's request ends and the screen comes down. Nothing happens when that screen is already
// down (a later one may be up).
void ended_here(AppHandle& app, AppState& state, std::uint64_t screen,
                const Devices& devices = system_devices());

// Takes the screen down: block, windows, capture exclusion. Never fails.
void stop(AppHandle& app, AppState& state, const Devices& devices = system_devices());

// Destroys every privacy window.
void close_windows(AppHandle& app);

}  // namespace tervalon::desktop::shell::privacy
