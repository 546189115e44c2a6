/*
 * Decides whether a window may call a framework command and which service answers it. Both
 * questions go through one fixed table, searched by the command's full name: check() combines the
 * row's grant with the window's label, while known() only reports whether a row exists. A name
 * without a row is refused just like a row that isn't granted, so a new framework command stays
 * closed until it is added here. The table is constant and nothing else is kept between calls, so
 * calls may come in any order and from several threads.
 */
#include "ui_host/access.h"

#include <algorithm>
#include <iterator>

namespace tervalon::desktop::access {
namespace {

// One row of the catalogue. The grant and the service are independent: "plugin:path|join" is
// granted yet marked unavailable, so it passes the access check and the caller learns that no
// service stands behind it. Rows that aren't granted all carry unavailable, and check() never
// hands out their service.
struct Entry {
  std::string_view command;
  // False refuses the command to every window, "main" included; true still leaves the other
  // windows refused.
  bool granted;  // to the window labelled "main"
  // Reaches the caller only through a granted decision.
  Service service;
};

// Short names that keep each catalogue row on one line. The updater service has none and is
// written out in its two rows.
constexpr Service E = Service::event;
constexpr Service W = Service::window;
constexpr Service A = Service::app;
constexpr Service U = Service::unavailable;
constexpr Service D = Service::dialog;
constexpr Service P = Service::process;

// The catalogue of the framework commands this program knows. Grants: the core default set
// (events, app information, window and web view queries, paths, images, menus, tray,
// resources), the file dialogs, the self-update commands and process restart. Never granted:
// process exit, launch at login (the application has its own commands for it) and anything that
// changes a window.
constexpr Entry catalogue[] = {
    // events
    {"plugin:event|emit", true, E},
    {"plugin:event|emit_to", true, E},
    {"plugin:event|listen", true, E},
    {"plugin:event|unlisten", true, E},
    // application information
    {"plugin:app|app_hide", false, U},
    {"plugin:app|app_show", false, U},
    {"plugin:app|bundle_type", true, A},
    {"plugin:app|default_window_icon", false, U},
    {"plugin:app|identifier", true, A},
    {"plugin:app|name", true, A},
    {"plugin:app|register_listener", true, U},
    {"plugin:app|remove_data_store", false, U},
    {"plugin:app|remove_listener", true, U},
    {"plugin:app|set_app_theme", false, U},
    {"plugin:app|supports_multiple_windows", true, A},
    {"plugin:app|framework_version", true, A},
    {"plugin:app|version", true, A},
    // images
    {"plugin:image|from_bytes", true, U},
    {"plugin:image|from_path", true, U},
    {"plugin:image|new", true, U},
    {"plugin:image|rgba", true, U},
    {"plugin:image|size", true, U},
    // paths
    {"plugin:path|basename", true, U},
    {"plugin:path|dirname", true, U},
    {"plugin:path|extname", true, U},
    {"plugin:path|is_absolute", true, U},
    {"plugin:path|join", true, U},
    {"plugin:path|normalize", true, U},
    {"plugin:path|resolve", true, U},
    {"plugin:path|resolve_directory", true, U},
    // resources
    {"plugin:resources|close", true, U},
    // web view queries and setters
    {"plugin:webview|create_webview", false, U},
    {"plugin:webview|create_webview_window", false, U},
    {"plugin:webview|get_all_webviews", true, W},
    {"plugin:webview|internal_toggle_devtools", true, U},
    {"plugin:webview|print", false, U},
    {"plugin:webview|reparent", false, U},
    {"plugin:webview|set_webview_focus", false, U},
    {"plugin:webview|set_webview_position", false, U},
    {"plugin:webview|set_webview_size", false, U},
    {"plugin:webview|set_webview_zoom", false, U},
    {"plugin:webview|webview_close", false, U},
    {"plugin:webview|webview_position", true, U},
    {"plugin:webview|webview_size", true, U},
    // window queries
    {"plugin:window|available_monitors", true, W},
    {"plugin:window|current_monitor", true, W},
    {"plugin:window|cursor_position", true, U},
    {"plugin:window|get_all_windows", true, W},
    {"plugin:window|inner_position", true, U},
    {"plugin:window|inner_size", true, U},
    {"plugin:window|internal_toggle_maximize", true, U},
    {"plugin:window|is_closable", true, U},
    {"plugin:window|is_decorated", true, U},
    {"plugin:window|is_enabled", true, U},
    {"plugin:window|is_focused", true, U},
    {"plugin:window|is_fullscreen", true, U},
    {"plugin:window|is_maximizable", true, U},
    {"plugin:window|is_maximized", true, U},
    {"plugin:window|is_minimizable", true, U},
    {"plugin:window|is_minimized", true, W},
    {"plugin:window|is_resizable", true, U},
    {"plugin:window|is_visible", true, U},
    {"plugin:window|monitor_from_point", true, U},
    {"plugin:window|outer_position", true, U},
    {"plugin:window|outer_size", true, U},
    {"plugin:window|primary_monitor", true, W},
    {"plugin:window|scale_factor", true, U},
    {"plugin:window|theme", true, U},
    {"plugin:window|title", true, W},
    // window setters: never granted
    {"plugin:window|center", false, U},
    {"plugin:window|close", false, U},
    {"plugin:window|create", false, U},
    {"plugin:window|destroy", false, U},
    {"plugin:window|hide", false, U},
    {"plugin:window|maximize", false, U},
    {"plugin:window|minimize", false, U},
    {"plugin:window|request_user_attention", false, U},
    {"plugin:window|set_always_on_bottom", false, U},
    {"plugin:window|set_always_on_top", false, U},
    {"plugin:window|set_closable", false, U},
    {"plugin:window|set_content_protected", false, U},
    {"plugin:window|set_cursor_grab", false, U},
    {"plugin:window|set_cursor_icon", false, U},
    {"plugin:window|set_cursor_position", false, U},
    {"plugin:window|set_cursor_visible", false, U},
    {"plugin:window|set_decorations", false, U},
    {"plugin:window|set_focus", false, U},
    {"plugin:window|set_fullscreen", false, U},
    {"plugin:window|set_icon", false, U},
    {"plugin:window|set_ignore_cursor_events", false, U},
    {"plugin:window|set_max_size", false, U},
    {"plugin:window|set_maximizable", false, U},
    {"plugin:window|set_min_size", false, U},
    {"plugin:window|set_minimizable", false, U},
    {"plugin:window|set_position", false, U},
    {"plugin:window|set_resizable", false, U},
    {"plugin:window|set_shadow", false, U},
    {"plugin:window|set_size", false, U},
    {"plugin:window|set_skip_taskbar", false, U},
    {"plugin:window|set_title", false, U},
    {"plugin:window|set_visible_on_all_workspaces", false, U},
    {"plugin:window|show", false, U},
    {"plugin:window|start_dragging", false, U},
    {"plugin:window|start_resize_dragging", false, U},
    {"plugin:window|toggle_maximize", false, U},
    {"plugin:window|unmaximize", false, U},
    {"plugin:window|unminimize", false, U},
    // the tabs' pictures, drawn by the window
    {"plugin:picture|place", true, W},
    // file dialogs
    {"plugin:dialog|ask", true, D},
    {"plugin:dialog|confirm", true, D},
    {"plugin:dialog|message", true, D},
    {"plugin:dialog|open", true, D},
    {"plugin:dialog|save", true, D},
    // self-update
    {"plugin:updater|check", true, Service::updater},
    {"plugin:updater|download", true, U},
    {"plugin:updater|download_and_install", true, Service::updater},
    {"plugin:updater|install", true, U},
    // process
    {"plugin:process|exit", false, U},
    {"plugin:process|restart", true, P},
    // launch at login
    {"plugin:autostart|disable", false, U},
    {"plugin:autostart|enable", false, U},
    {"plugin:autostart|is_enabled", false, U},
};

// Compares whole names, case included, with no prefix or wildcard matching: "plugin:window|title"
// finds its row, "plugin:window|" finds none. The pointer refers into the constant table, so it
// stays valid for the whole run.
const Entry* find(std::string_view command) {
  // The first match wins, so a second row for the same command would have no effect; keep names
  // unique when adding rows.
  for (const auto& e : catalogue)
    if (e.command == command) return &e;
  // Null means the command isn't in the catalogue; callers must test for it before reading the
  // row.
  return nullptr;
}

}  // namespace

// For the label "main", "plugin:window|title" yields a grant with the window service, while
// "plugin:window|set_title" yields the default decision because its row isn't granted. Any other
// label gets that default for both.
Decision check(std::string_view label, std::string_view command) {
  const Entry* e = find(command);
  // The null test has to come first, as the grant is read through the pointer. The three refusals
  // give the same answer, so a caller that must tell an unknown command from a forbidden one asks
  // known() as well. The label must match exactly; it is the same text as kMainWindow in
  // state/ids.h, written out separately here, so the two have to change together.
  if (!e || !e->granted || label != "main") return {};
  // The service may still be unavailable here, so a grant alone doesn't mean that the command can
  // be carried out.
  return {true, e->service};
}

// True for refused commands too: "plugin:process|exit" is known though no window may call it. The
// application's own commands aren't listed, as every row's name starts with "plugin:".
bool known(std::string_view command) { return find(command) != nullptr; }

}  // namespace tervalon::desktop::access
