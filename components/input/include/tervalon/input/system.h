#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "tervalon/base/error.h"
#include "tervalon/input/actions.h"
#include "tervalon/input/injector.h"
#include "tervalon/input/input.h"

// The platform layers of this build: in a GNOME Wayland session mutter's remote-desktop
// session, else XTest injection and the local input block through device grabs.
namespace tervalon::wayland {
class DesktopSession;
}

namespace tervalon::input {

// The host's injector: a PostingInjector over the poster of this process's layer.
std::expected<std::unique_ptr<InputInjector>, InputError> system();

// Neither layer asks permission for injection: both report granted.
bool permission_granted();
bool ensure_permission();

// XTest events on one X display (empty: $DISPLAY).
std::expected<std::unique_ptr<EventPoster>, InputError> x11_poster(const std::string& display = {});

// The Notify calls of the process's shared GNOME remote-desktop session. Typed characters are
// keysyms, which mutter presses on whatever key of the current layout has them.
std::expected<std::unique_ptr<EventPoster>, InputError> mutter_poster();
// The same through the RemoteDesktop portal's shared session; refused when its user did not allow
// the keyboard and pointer.
std::expected<std::unique_ptr<EventPoster>, InputError> portal_poster();
// Input into the given session.
std::expected<std::unique_ptr<EventPoster>, InputError> session_poster(
    std::shared_ptr<wayland::DesktopSession> session);

namespace actions {

// Local keyboard and mouse held back by grabs of the X server's physical input devices; our
// XTest input goes through. `display` empty: $DISPLAY.
std::unique_ptr<InputTap> x11_tap(const std::string& display = {});

// What a Wayland session gives no ordinary program.
inline constexpr std::string_view kNoBlockOnWayland =
    "a Wayland session does not let a program hold back the local keyboard and mouse";

// block_local_input on this build's tap; refused in a Wayland session.
Result<LocalInputBlock> block_local_input(std::function<void()> on_escape);

}  // namespace actions
}  // namespace tervalon::input
