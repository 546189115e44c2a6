#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "tervalon/base/error.h"

namespace tervalon::input {

// Carried by every event we inject, so the local input block can tell ours from the user's.
inline constexpr std::uint32_t INJECTED_EVENT_TAG = 0x54564C4E;  // "TVLN"

// Monotonic time source; tests pass a manual one.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
Clock steady_clock();

enum class InputErrorKind { PermissionDenied, Unsupported, Other };

class InputError : public KindedError<InputErrorKind> {
 public:
  using Kind = InputErrorKind;

  static InputError permission_denied() {
    return InputError(Kind::PermissionDenied, "accessibility permission is not granted");
  }
  static InputError unsupported() {
    return InputError(Kind::Unsupported, "input injection is not supported on this platform");
  }
  static InputError other(std::string text) { return InputError(Kind::Other, std::move(text)); }

 private:
  using KindedError::KindedError;
};

// Injects a controller's input on this computer. Owned and used by one thread.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Global display coordinates, in points.
  virtual std::expected<void, InputError> move_to(double x, double y) = 0;
  // Viewer numbering: 0 left, 1 middle, 2 right, 3 back, 4 forward.
  virtual std::expected<void, InputError> button(std::uint8_t button, bool down) = 0;
  // Pixels; the sign convention is the caller's.
  virtual std::expected<void, InputError> scroll(double dx, double dy) = 0;
  // A W3C KeyboardEvent code ("KeyA", "ShiftLeft").
  virtual std::expected<void, InputError> key(std::string_view code, bool down) = 0;
  virtual std::expected<void, InputError> type_text(std::string_view text) = 0;
  // Releases every held button and key; never fails.
  virtual void release_all() = 0;
};

}  // namespace tervalon::input
