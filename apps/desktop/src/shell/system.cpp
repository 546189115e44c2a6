/*
 * Answers shell commands about what this Linux desktop session permits, and shows files in the
 * file manager. The probes are picked anew for each permission command from the session's display
 * layer; permissions() turns them into flags, while request_permission() checks again and logs the
 * result. reveal_path() checks the path, first asks the file manager over D-Bus to show the item
 * and, when that fails, opens the containing folder through a runner. Errors travel as Status
 * values until the cmd_ functions at the end turn them into text for the reply.
 */
#include "shell/system.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "tervalon/base/log.h"
#include "tervalon/session/controller.h"
#include "tervalon/wayland/mutter.h"
#include "ui_host/product.h"

namespace tervalon::desktop::shell::system {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("shell"); }

// The path as the file manager gets it: absolute, without "." or ".." parts or a trailing
// separator, so that no program can read it as an option.
std::filesystem::path absolute_item(const std::string& path) {
  // A failure here gives an empty path, which item_exists() rejects.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return {};
  p = p.lexically_normal();
  // Normalizing "/home/a/docs/" keeps the final separator and so an empty filename; parent_path()
  // then gives "/home/a/docs". The root has no relative part and stays "/".
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

bool item_exists(const std::filesystem::path& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;  // follows links
}

bool session_bus_known() {
  // GIO would otherwise try to start a bus of its own for an X session.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  // Without the variable, look for the socket "bus" in the runtime directory; another kind of file
  // by that name does not count.
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    struct stat st{};
    return ::stat((std::filesystem::path(r) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  return false;
}

}  // namespace

Json Permissions::to_json() const {
  Json j = Json::object();
  j["required"] = required;
  j["screenRecording"] = screen_recording;
  j["accessibility"] = accessibility;
  j["session"] = session;
  return j;
}

Json AppInfo::to_json() const {
  Json j = Json::object();
  j["version"] = version;
  j["managedServer"] = managed_server;
  j["debug"] = debug;
  j["platform"] = platform;
  j["canHost"] = can_host;
  return j;
}

// Each probe holds its own copy of the display name and opens a new connection when called, so the
// answer is current.
Probes x11_probes(std::string display) {
  return {[display] { return x11_can_read_screen(display); },
          [display] { return x11_has_xtest(display); }};
}

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return display && *display && type && std::string_view(type) == "wayland";
}

Probes system_probes() {
  // In a GNOME Wayland session mutter's remote-desktop API gives both without asking; elsewhere
  // the desktop portal's. Either holds while the session still offers it.
  const wayland::Layer layer = wayland::system_layer();
  if (layer != wayland::Layer::X11) {
    // Detection runs again at each call and must still give the layer chosen here, so a session
    // that loses it turns both probes false.
    const auto offered = [layer] { return wayland::detect_layer() == layer; };
    return {offered, offered, true};
  }
  // A Wayland session without such an interface gets probes that fail: an XWayland server could
  // answer the X11 checks and still not show native Wayland windows.
  if (wayland_session()) {
    const auto none = [] { return false; };
    return {none, none, true};
  }
  return x11_probes();
}

std::optional<PermissionKind> permission_kind(std::string_view kind) {
  if (kind == "screenRecording") return PermissionKind::ScreenRecording;
  if (kind == "accessibility") return PermissionKind::Accessibility;
  return std::nullopt;
}

Permissions permissions(const Probes& probes) {
  Permissions p;
  p.screen_recording = probes.screen_capture();
  p.accessibility = probes.input_injection();
  p.session = probes.wayland ? "wayland" : "x11";
  return p;
}

// Succeeds for a known kind even when the probe says no; the result goes to the log alone, and
// only an unknown kind is an error.
Status request_permission(std::string_view kind, const Probes& probes) {
  auto k = permission_kind(kind);
  if (!k) return fail("unknown permission {}", kind);
  // Nothing to grant on Linux: the check is all there is, and the page polls "permissions".
  if (probes.wayland) {
    logger()->info("remote-desktop interface of this Wayland session: {}",
                   probes.screen_capture() ? "available" : "not available");
  } else if (*k == PermissionKind::ScreenRecording) {
    logger()->info("screen capture on this display: {}",
                   probes.screen_capture() ? "available" : "not available");
  } else {
    logger()->info("synthetic input (XTEST) on this display: {}",
                   probes.input_injection() ? "available" : "not available");
  }
  return {};
}

AppInfo app_info(const config::ServerDefaults& defaults) {
  AppInfo info;
  info.version = std::string(product::version);
  // An address without its key reaches nothing: that still has to be set up.
  info.managed_server = !defaults.server.empty() && !defaults.server_key.empty();
  info.platform = std::string(session::kOsName);
  return info;
}

Status dbus_show_items(const std::string& uri) {
  if (!session_bus_known()) return fail("no session bus");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    Error e(error ? error->message : "no session bus");
    if (error) g_error_free(error);
    return fail(std::move(e));
  }
  // The "^as" in the format string reads a null-terminated array of strings, hence the closing
  // nullptr.
  const char* items[] = {uri.c_str(), nullptr};
  // Waits at most 2000 ms for the file manager. The call takes over the floating GVariant of
  // arguments, so just the reply needs a g_variant_unref().
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    Error e(error ? error->message : "ShowItems failed");
    if (error) g_error_free(error);
    return fail(std::move(e));
  }
  g_variant_unref(reply);
  return {};
}

Reveal system_reveal() { return {dbus_show_items, &input::actions::system_runner()}; }

Status reveal_path(const std::string& path, const Reveal& how) {
  if (path.empty() || !item_exists(path)) return fail(std::string(kFileGone));
  const std::filesystem::path item = absolute_item(path);
  // Normalizing works on the text alone: with a symbolic link in "link/../a" the result can name
  // another place than the kernel found, so the result is checked as well.
  if (!item_exists(item)) return fail(std::string(kFileGone));

  if (how.show_items) {
    gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
    if (uri) {
      std::string u(uri);
      g_free(uri);
      auto shown = how.show_items(u);
      if (shown) return {};
      logger()->info("the file manager cannot show the item ({}); opening its folder",
                     shown.error().to_string());
    }
  }
  // The folder that holds the item, never the item: a received file could be a program.
  std::filesystem::path folder = item.has_relative_path() ? item.parent_path() : item;
  return how.runner->start("xdg-open", {folder.string()});
}

}  // namespace tervalon::desktop::shell::system

namespace tervalon::desktop::shell {

namespace sys = tervalon::desktop::shell::system;

Reply cmd_permissions(Context&, const Args&) {
  return sys::permissions(sys::system_probes()).to_json();
}

Reply cmd_request_permission(Context&, const Args& args) {
  if (auto ok = sys::request_permission(args.text("kind"), sys::system_probes()); !ok)
    return std::unexpected(ok.error().to_string());
  return Json();
}

Reply cmd_app_info(Context&, const Args&) { return sys::app_info().to_json(); }

Reply cmd_reveal_path(Context&, const Args& args) {
  if (auto ok = sys::reveal_path(args.text("path"), sys::system_reveal()); !ok)
    return std::unexpected(ok.error().to_string());
  return Json();
}

}  // namespace tervalon::desktop::shell
