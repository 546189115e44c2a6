#pragma once

// The commands that tie the application to the desktop it runs on: whether hosting can see and
// drive this display, what build this is, and showing a file in its folder.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state/commands.h"
#include "tervalon/base/error.h"
#include "tervalon/config/config.h"
#include "tervalon/input/actions.h"

namespace tervalon::desktop::shell::system {

// The answer of "permissions".
struct Permissions {
  bool required = true;
  bool screen_recording = false;
  bool accessibility = false;
  // "x11" or "wayland": where the two come from, so that the page can say what is missing.
  std::string session = "x11";
  Json to_json() const;
};

// The answer of "app_info".
struct AppInfo {
  std::string version;
  // The build carries a default server, so a new device needs no server set up.
  bool managed_server = false;
  bool debug = false;
  std::string platform;
  bool can_host = true;
  Json to_json() const;
};

// What hosting needs of the display, checked without showing anything.
struct Probes {
  std::function<bool()> screen_capture;   // a picture can be read from the display
  std::function<bool()> input_injection;  // the display takes synthetic input (XTEST)
  // A Wayland session: both come from its remote-desktop interface, not from an X server.
  bool wayland = false;
};
// Probes of one X display (empty: $DISPLAY). Each check opens its own short connection.
Probes x11_probes(std::string display = {});
bool x11_can_read_screen(const std::string& display);
bool x11_has_xtest(const std::string& display);
// The probes of this process's device layer. In a Wayland session without a remote-desktop
// interface both fail: its X server shows only the X programs, not the desktop.
Probes system_probes();
// WAYLAND_DISPLAY set and XDG_SESSION_TYPE=wayland.
bool wayland_session();

enum class PermissionKind { ScreenRecording, Accessibility };
// Exact, case-sensitive: "screenRecording" or "accessibility".
std::optional<PermissionKind> permission_kind(std::string_view kind);

Permissions permissions(const Probes& probes);
// No settings pane to open here: re-checks the one permission and logs what it found.
// Error: "unknown permission {kind}".
Status request_permission(std::string_view kind, const Probes& probes);
AppInfo app_info(const config::ServerDefaults& defaults = config::build_server_defaults());

// How a file is shown in its folder.
struct Reveal {
  // Asks the file manager to select the item with this file:// URI.
  std::function<Status(const std::string& uri)> show_items;
  // Starts the fallback program; argument vectors only.
  input::actions::CommandRunner* runner = nullptr;
};
// The session's file manager over D-Bus (org.freedesktop.FileManager1.ShowItems).
Status dbus_show_items(const std::string& uri);
Reveal system_reveal();

inline constexpr std::string_view kFileGone = "The file is no longer there";

// Shows the existing file or folder at `path` selected in its folder, or else opens the folder
// that holds it; never opens the item itself. Errors: kFileGone, or the launcher's text.
Status reveal_path(const std::string& path, const Reveal& how);

}  // namespace tervalon::desktop::shell::system

namespace tervalon::desktop::shell {

Reply cmd_permissions(Context& ctx, const Args& args);
Reply cmd_request_permission(Context& ctx, const Args& args);
Reply cmd_app_info(Context& ctx, const Args& args);
Reply cmd_reveal_path(Context& ctx, const Args& args);

}  // namespace tervalon::desktop::shell
