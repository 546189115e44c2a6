#pragma once

#include "tervalon/base/error.h"

namespace tervalon::wayland::testing {

// GNOME 43's remote-desktop dialog, which its desktop portal shows on every start, seen and
// pressed as its user would: through a mutter session of the test's own (the system's screen
// layer and mutter's input). The dialog is centred on the monitor; its buttons sit at fixed
// offsets from the centre.
class PortalDialog {
 public:
  // Waits up to a minute for the dialog to show.
  static Status wait_shown();
  // Waits up to a minute for no dialog to show.
  static Status wait_gone();
  // Switches remote interaction on and presses Share.
  static Status allow();
  // Presses Cancel.
  static Status refuse();
};

}  // namespace tervalon::wayland::testing
