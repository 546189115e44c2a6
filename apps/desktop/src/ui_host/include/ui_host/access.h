#pragma once

// Which of the framework's own commands ("plugin:<plugin>|<command>") a window may call.

#include <string_view>

namespace tervalon::desktop::access {

enum class Service {
  event,        // served by the UI host itself
  window,       // window and monitor queries, answered from the window layer
  app,          // application information
  dialog,       // file and message dialogs of the main window
  updater,      // self-update
  process,      // restart
  unavailable,  // granted, but its service is not in this build
};

struct Decision {
  bool allowed = false;
  Service service = Service::unavailable;
};

// The plugin prefix of the framework's own commands.
inline constexpr std::string_view plugin_prefix = "plugin:";

// Whether `command` (a name with the plugin prefix) may be called from the window `label`.
// Only "main" holds grants; commands outside the catalogue are never allowed.
Decision check(std::string_view label, std::string_view command);

// Whether the catalogue knows `command` at all (granted or not).
bool known(std::string_view command);

}  // namespace tervalon::desktop::access
