#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "tervalon/base/error.h"

namespace tervalon::wayland {

// The keyboard layout the compositor gives its clients, read as a Wayland client of its own.
// Mutter types a keysym only when its current layout has a key for it (at the plain, Shift, AltGr
// or Shift+AltGr level); this says which ones it has.
class LayoutKeys {
 public:
  // Connects to $WAYLAND_DISPLAY.
  static Result<std::unique_ptr<LayoutKeys>> open();
  ~LayoutKeys();
  LayoutKeys(const LayoutKeys&) = delete;
  LayoutKeys& operator=(const LayoutKeys&) = delete;

  // Takes in layout changes the compositor announced meanwhile.
  void refresh();
  // Waits until the seat has a keyboard (with its layout) and a pointer, up to `limit`; whether
  // it has them.
  bool wait_for_devices(std::chrono::milliseconds limit);
  // Whether the layout has a key for the keysym; true while no layout is known.
  bool has(std::uint32_t keysym) const;

  struct Impl;

 private:
  explicit LayoutKeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervalon::wayland
