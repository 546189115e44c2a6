#pragma once

#include <string_view>

#include "ui_host/product.h"

namespace tervalon::desktop::shell {

// The application's reverse-DNS identifier: the name of its data folder and of its autostart
// entry.
inline constexpr std::string_view kBundleId = product::identifier;

// The window that serves the application's commands.
inline constexpr std::string_view kMainWindow = "main";

// The one program argument the application reads: started at login, with the window minimized.
inline constexpr std::string_view kAutostartArg = "--autostart";

// Overrides the configuration folder, used as given.
inline constexpr std::string_view kConfigDirVar = "TERVALON_CONFIG_DIR";

// In the configuration folder: the desktop portal's restore token, which lets the next session
// start without the desktop's dialog.
inline constexpr std::string_view kPortalRestoreTokenFile = "portal-restore-token";

}  // namespace tervalon::desktop::shell
