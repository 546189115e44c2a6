#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "tervalon/base/error.h"
#include "tervalon/input/actions.h"
#include "tervalon/input/injector.h"
#include "tervalon/input/input.h"

// The platform layers of this build (X11): injection through XTest and the local input block
// through device grabs.
namespace tervalon::input {

// The host's injector: a PostingInjector over the X11 poster of $DISPLAY.
std::expected<std::unique_ptr<InputInjector>, InputError> system();

// X11 asks no permission for injection: both report granted.
bool permission_granted();
bool ensure_permission();

// XTest events on one X display (empty: $DISPLAY).
std::expected<std::unique_ptr<EventPoster>, InputError> x11_poster(const std::string& display = {});

namespace actions {

// Local keyboard and mouse held back by grabs of the X server's physical input devices; our
// XTest input goes through. `display` empty: $DISPLAY.
std::unique_ptr<InputTap> x11_tap(const std::string& display = {});

// block_local_input on this build's tap.
Result<LocalInputBlock> block_local_input(std::function<void()> on_escape);

}  // namespace actions
}  // namespace tervalon::input
