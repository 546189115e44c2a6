/*
 * Hosts the application's WebKit pages in GTK windows and serves the native calls those pages
 * make. start brings up the UI server and worker threads, make_window registers a label with the
 * server and loads the page under the token it gets back, and run turns the GTK loop until quit.
 * Calls arrive in serve_plugin; those that need windows or dialogs are posted to the main thread
 * with run_on_main, while update work goes to a blocking pool. The window map is used without a
 * lock and belongs to the main thread; the picture window is shared under pictures_mu_.
 */
#include "ui_host/gtk_app.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"
#include "ui_host/icon.h"
#include "ui_host/picture_window.h"
#include "ui_host/product.h"
#include "ui_host/x11_monitors.h"

namespace tervalon::desktop {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("window");
  return l;
}

// Without a GPU render node, WebKit composites through software OpenGL, which costs more of a
// core than drawing the page directly and delays every picture; an explicit
// WEBKIT_DISABLE_COMPOSITING_MODE (even "0") leaves the choice to WebKit.
bool software_gl_only() {
  if (g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) return false;
  // A card node alone does not count: with just "card0" the answer is true, with "renderD128" it
  // is false. A directory that is missing or cannot be opened is taken as no GPU.
  GDir* dri = g_dir_open("/dev/dri", 0, nullptr);
  if (!dri) return true;
  bool render_node = false;
  while (const char* name = g_dir_read_name(dri)) render_node |= g_str_has_prefix(name, "renderD");
  g_dir_close(dri);
  return !render_node;
}

constexpr int main_width = 920, main_height = 620;
constexpr int min_width = 720, min_height = 520;

// The origin ("scheme://host:port") of a URI, or empty when it has none.
std::string origin_of(const char* uri) {
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!u) return {};
  std::string out;
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  if (scheme && host) {
    int port = g_uri_get_port(u);
    std::string s = scheme;
    // Filling in the default port makes equal origins equal as text: an http address without a
    // port and the same one with port 80 both end in ":80". Other schemes without a port get no
    // port part.
    if (port < 0) port = s == "https" ? 443 : s == "http" ? 80 : -1;
    out = s + "://" + host + (port >= 0 ? ":" + std::to_string(port) : "");
  }
  g_uri_unref(u);
  return out;
}

// Position and size are passed on as monitors reports them, in physical pixels; the page needs
// scaleFactor to turn them into logical ones.
Json monitor_json(const Monitor& m, std::string_view name) {
  Json j = Json::object();
  j["name"] = name;
  j["position"] = {{"x", m.x}, {"y", m.y}};
  j["size"] = {{"width", m.width}, {"height", m.height}};
  j["scaleFactor"] = m.scale;
  return j;
}

}  // namespace

// Files dragged over a window, from the first motion to the drop or the leave.
struct FileDrag {
  bool active = false;     // a drag that offers files is over the view
  bool requested = false;  // its file list was asked for and has not arrived
  // Set by the drop. It tells the data handler that the file list now arriving belongs to the drop
  // and not to a drag that has just entered.
  bool dropping = false;
  bool entered = false;    // "enter" went to the page
  guint leave_source = 0;  // a leave waiting to see whether a drop follows
  // The last pointer position over the view. The file list arrives later, and its handler reports
  // this position instead of the one GTK passes along.
  int x = 0, y = 0;
};

// Lives on the heap because the GTK handlers and the pending leave source hold its raw address,
// which must stay the same when ownership moves into the map.
struct GtkApp::Window {
  GtkApp* app;
  std::string label;
  // Null once GTK has started to destroy the widget; the view belongs to the widget tree and goes
  // with it.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Holds the window's token.
  std::string url;
  bool minimized = false;
  FileDrag drag;
};

// Must be built on the thread that will run the GTK loop, because on_main_thread compares against
// the thread recorded here. With a development server the page comes from another origin than the
// UI server, so that origin is handed to the server as an extra one.
GtkApp::GtkApp(GtkAppOptions options)
    : options_(std::move(options)),
      main_thread_(std::this_thread::get_id()),
      server_(UiServerOptions{.assets = options_.assets,
                              .port = options_.server_port,
                              .extra_origins = options_.dev_server
                                                   ? std::vector<std::string>{*options_.dev_server}
                                                   : std::vector<std::string>{}}),
      runtime_(options_.runtime_threads),
      blocking_(static_cast<std::size_t>(options_.blocking_threads)),
      updater_(std::make_shared<updates::Updater>(options_.updates)) {}

GtkApp::~GtkApp() {
  // The threads end first, so none of them is still using the members taken apart below.
  shutdown();
  dialogs_.reset();
  for (auto& [label, w] : windows_) {
    if (w->window) {
      // Without this, destroying the widget would run the "destroy" handler, whose forget_window
      // erases from the map this loop is walking.
      g_signal_handlers_disconnect_matched(w->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           w.get());
      gtk_widget_destroy(w->window);
    }
  }
  // Released after the windows, whose views were created with it.
  if (web_context_) g_object_unref(web_context_);
}

// The server stops first, then the threads that do its work. The destructor calls this as well;
// after an earlier call the thread list is empty and there is nothing left to join.
void GtkApp::shutdown() {
  server_.stop();
  work_.reset();
  // Dropping the work guard would let run() return just when the handlers ran out; stop makes it
  // return without waiting for those still queued.
  runtime_.stop();
  for (auto& t : runtime_threads_) t.join();
  runtime_threads_.clear();
  // Tasks that have not started are dropped, but join waits for one that is running, such as a
  // download.
  blocking_.stop();
  blocking_.join();
}

// Has to come before the first window: page_origin_ gets its value here, and the navigation
// handler compares the page's own address with it. When the server does not start, no threads have
// been created yet.
Status GtkApp::start() {
  if (auto s = server_.start(); !s) return s;
  page_origin_ = options_.dev_server.value_or(server_.origin());
  server_.set_plugin_handler([this](Call& call) { serve_plugin(call); });
  // The guard must exist before the threads do: run() returns at once on a context without work,
  // and the threads would end.
  work_.emplace(runtime_.get_executor());
  for (int i = 0; i < options_.runtime_threads; ++i) {
    runtime_threads_.emplace_back([this, i] {
      thread::set_name("tervalon-runtime-" + std::to_string(i));
      runtime_.run();
    });
  }
  return {};
}

// The comparison is on text, so page_origin_ must have the form origin_of builds: scheme, host and
// port, with no path or trailing slash. A null address is not the app's.
bool GtkApp::is_app_uri(const char* uri) const {
  return uri && origin_of(uri) == page_origin_;
}

// Creates the window without showing it; show_main_window does that. In between, minimize can
// already be called, and GTK then brings the window up iconified.
Status GtkApp::create_main_window() {
  WindowSpec spec;
  spec.label = "main";
  spec.title = std::string(product::name);
  return make_window(spec, true);
}

void GtkApp::show_main_window() {
  auto it = windows_.find("main");
  if (it != windows_.end()) gtk_widget_show_all(it->second->window);
}

// Builds both kinds of window. The main one gets a minimum size, the picture overlay and file
// drops, and stays hidden; others are placed by their frame and shown at once. It fails off the
// main thread instead of posting itself there, because the caller needs the status.
Status GtkApp::make_window(const WindowSpec& spec, bool main) {
  if (!on_main_thread()) return fail("windows are made on the main thread");
  if (spec.label.empty()) return fail("a window needs a label");
  if (windows_.contains(spec.label)) return fail("a window labelled {} exists", spec.label);

  auto w = std::make_unique<Window>();
  w->app = this;
  w->label = spec.label;
  // Comes after the checks, so a refused window leaves nothing registered with the server. From
  // here on the function has no failing return.
  std::string token = server_.add_window(spec.label);
  if (options_.dev_server) {
    w->url = *options_.dev_server + "/index.html?t=" + token;
    if (!spec.fragment.empty()) w->url += "#" + spec.fragment;
  } else {
    w->url = server_.page_url(token, spec.fragment);
  }

  // A popup bypasses the window manager, which could otherwise place, decorate or restack the
  // cover.
  GtkWidget* window = gtk_window_new(spec.privacy_cover ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  w->window = window;
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  GdkPixbuf* icon = make_icon(32);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  // The window keeps its own reference to the icon.
  g_object_unref(icon);

  if (main) {
    gtk_window_set_default_size(GTK_WINDOW(window), main_width, main_height);
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  } else {
    // Frames come in physical pixels; GTK places windows in logical ones.
    GdkMonitor* mon = gdk_display_get_monitor_at_point(gdk_display_get_default(),
                                                       spec.frame.x, spec.frame.y);
    int scale = mon ? gdk_monitor_get_scale_factor(mon) : 1;
    // Keeps the divisor at one or more.
    if (scale < 1) scale = 1;
    // With a scale of 2, a physical frame of 3840x2160 at x 3840 becomes a 1920x1080 window at x
    // 1920. A frame without a size leaves both size and place to GTK.
    if (spec.frame.width > 0 && spec.frame.height > 0) {
      gtk_window_set_default_size(GTK_WINDOW(window), spec.frame.width / scale,
                                  spec.frame.height / scale);
      gtk_window_move(GTK_WINDOW(window), spec.frame.x / scale, spec.frame.y / scale);
    }
  }
  if (spec.privacy_cover) {
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_stick(GTK_WINDOW(window));
    // The cover must not take the keyboard from the window the user is working in, neither on a
    // click nor when it appears.
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    // Mouse events pass through: an empty input shape. Given to GTK, which keeps it and applies
    // it whenever it sets the window's shape (a shape set on the GDK window alone is replaced).
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window, empty);
    cairo_region_destroy(empty);
    // Dark from the moment it is mapped, before the engine draws anything: a busy machine can
    // take long to start the page's process.
    GtkCssProvider* dark = gtk_css_provider_new();
    gtk_css_provider_load_from_data(dark, "window { background-color: #000000; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(dark),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(dark);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Static, so the directory is read and the message logged once, at the first window.
  static const bool software_gl = [] {
    const bool software = software_gl_only();
    if (software) logger()->info("no GPU render node: the page is drawn without compositing");
    return software;
  }();
  if (software_gl)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef TERVALON_DEV_SERVER
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
#ifdef TERVALON_TEST_HOOKS
  // Lets a test see the page's console (and any policy violation) on standard output.
  if (const char* v = g_getenv("TERVALON_TEST_PAGE_CONSOLE"); v && *v == '1')
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  // The page's address holds the window's token, so nothing the engine keeps may reach a disk:
  // an ephemeral context has no disk cache and keeps storage in memory.
  if (!web_context_) web_context_ = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (spec.privacy_cover) {
    // The page's own sheet paints the application's light background until its script has
    // drawn the privacy screen; this sheet keeps the cover dark through that too.
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        ":root { background: #000000 !important; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  // The context and the content manager can be given only at construction, hence g_object_new with
  // properties. The view takes its own references, and the two unrefs below drop the ones held
  // here.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "settings", settings, "user-content-manager", content,
                                            nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  w->view = WEBKIT_WEB_VIEW(view);
  if (spec.privacy_cover) {
    // Dark while the page loads: the engine paints this where the document paints nothing.
    const GdkRGBA black{0, 0, 0, 1};
    webkit_web_view_set_background_color(w->view, &black);
  }
  if (main) {
    // The tabs' pictures are drawn over the view, where the page keeps room for them.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), view);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    std::string why;
    std::shared_ptr<picture::PictureWindow> pictures = picture::PictureWindow::make(overlay, view, &why);
    if (pictures) {
      // Tells the page that this window draws the pictures (a browser showing the page does not).
      WebKitUserScript* mark = webkit_user_script_new(
          "window.tervalonDrawsPictures = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      // Has to be registered before the address is loaded at the end, or the page would start
      // without the mark.
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(w->view),
                                             mark);
      webkit_user_script_unref(mark);
    } else {
      logger()->info("the page decodes and draws the video itself: {}", why);
    }
    // open_picture may read these two from another thread. When there is no picture window, the
    // reason is kept and becomes the error that callers get.
    std::lock_guard lock(pictures_mu_);
    pictures_ = std::move(pictures);
    no_pictures_ = why;
    // The page holds the keyboard from the start: otherwise the user's first Tab only moves the
    // focus into the view.
    gtk_widget_grab_focus(view);
  } else {
    gtk_container_add(GTK_CONTAINER(window), view);
  }

  // The window shows the app's own pages only; http(s) links the user follows open outside.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     // Other decisions, such as those on responses, are left to WebKit's default.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri =
                         webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     // Just a navigation within the view can stay inside; a request for a new
                     // window is turned down whatever its address.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         win->app->is_app_uri(uri))
                       return FALSE;
                     webkit_policy_decision_ignore(decision);
                     // The text before the first colon: "mailto:x" gives "mailto". A null address
                     // gives an empty scheme and ends in the refusal.
                     std::string scheme = uri ? std::string(uri).substr(0, std::string(uri).find(':')) : "";
                     // The gesture is required so that a script cannot open the user's browser by
                     // itself.
                     if ((scheme == "http" || scheme == "https") &&
                         webkit_navigation_action_is_user_gesture(action)) {
                       GError* error = nullptr;
                       if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
                         logger()->warn("cannot open {}: {}", uri, error->message);
                         g_error_free(error);
                       }
                     } else {
                       logger()->warn("window {} refused to navigate to {}", win->label,
                                      uri ? uri : "");
                     }
                     return TRUE;
                   }),
                   w.get());

  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED)
                       logger()->info("window {} loaded its page", static_cast<Window*>(data)->label);
                   }),
                   w.get());
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                  gpointer data) -> gboolean {
                     // The address carries the window's token; it stays out of the log.
                     logger()->warn("window {} could not load its page: {}",
                                    static_cast<Window*>(data)->label,
                                    error ? error->message : "");
                     return FALSE;
                   }),
                   w.get());
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                     // Remembered here because the state arrives as an event; the page's
                     // is_minimized query reads this field.
                     static_cast<Window*>(data)->minimized =
                         (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     return FALSE;
                   }),
                   w.get());
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     // forget_window deletes the Window, so win must not be used after it returns.
                     // Clearing the pointer first marks the widget as already on its way out.
                     win->window = nullptr;
                     win->app->forget_window(win->label);
                   }),
                   w.get());

  if (main) {
    accept_file_drops(*w);
    // A Dialogs given earlier through set_dialogs is kept. The parent is looked up by label at
    // each use, since a stored pointer would dangle once the window closed.
    if (!dialogs_)
      dialogs_ = dialogs::gtk_dialogs([this]() -> GtkWindow* {
        auto it = windows_.find("main");
        return it != windows_.end() && it->second->window ? GTK_WINDOW(it->second->window)
                                                          : nullptr;
      });
  }

  // Loading starts after the handlers, scripts and style sheets are in place, so the first
  // navigation already passes through them.
  webkit_web_view_load_uri(w->view, w->url.c_str());
  if (!main) gtk_widget_show_all(window);
  logger()->info("window {} created", spec.label);
  windows_.emplace(spec.label, std::move(w));
  return {};
}

// Runs from the window's "destroy" handler. The server drops the label first, even if the map does
// not know it.
void GtkApp::forget_window(const std::string& label) {
  server_.remove_window(label);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  if (label == "main") {
    std::lock_guard lock(pictures_mu_);
    // Lets go of this reference only: a caller in open_picture may hold another and finish its
    // call.
    pictures_.reset();
    no_pictures_ = "the window is gone";
  }
  // Moved into a local because label may refer to the name inside this very Window, and it is
  // still read after the erase.
  std::unique_ptr<Window> w = std::move(it->second);
  windows_.erase(it);
  // The idle source holds the Window's address and would fire after it was freed.
  if (w->drag.leave_source) g_source_remove(w->drag.leave_source);
  logger()->info("window {} closed", label);
  // Closing the main window ends the program's loop, whatever other windows are open.
  if (label == "main") quit();
}

void GtkApp::run() {
  running_ = true;
  gtk_main();
  running_ = false;
  // Tells threads waiting in run_on_main_blocking that their function will not get its turn, so
  // they give up and shutdown can join them.
  loop_ended_ = true;
}

void GtkApp::quit() {
  // gtk_main_quit needs a running main loop, so outside run this does nothing.
  if (running_) gtk_main_quit();
}

// Ends the loop with restart_ set, so whoever called run can tell a restart from a plain exit. The
// flag is set before quit for that reason.
void GtkApp::request_restart() {
  if (!on_main_thread()) return run_on_main([this] { request_restart(); });
  logger()->info("restarting");
  restart_ = true;
  quit();
}

void GtkApp::set_dialogs(std::unique_ptr<dialogs::Dialogs> dialogs) { dialogs_ = std::move(dialogs); }

// Gives an empty string for an unknown label. The address includes the token, so it should not be
// logged.
std::string GtkApp::window_url(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? std::string() : it->second->url;
}

WebKitWebView* GtkApp::web_view(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

void GtkApp::emit(std::string_view event, const Json& payload) { server_.emit(event, payload); }

// Can be called from any thread, including the main one, where fn still runs in a later turn of
// the loop and not inside this call. The default priority puts it ahead of ordinary idle work. The
// destroy notify frees the function whether or not it ran.
void GtkApp::run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// On the main thread this would wait for work that only the same thread can do, so it fails at
// once. After the other failure, the end of the loop, fn may not have run.
Status GtkApp::run_on_main_blocking(std::function<void()> fn) {
  if (on_main_thread()) return fail("run_on_main_blocking cannot wait on the main thread");
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, because the waiter can give up and return while the posted function still holds its
  // copy.
  auto d = std::make_shared<Done>();
  run_on_main([fn = std::move(fn), d] {
    fn();
    std::lock_guard lock(d->m);
    d->done = true;
    d->cv.notify_all();
  });
  std::unique_lock lock(d->m);
  // The end of the loop does not signal the condition variable, so the wait is cut into slices of
  // 100 ms and the flag checked between them. done is tested first: a function that finished just
  // before the end still counts as success.
  while (!d->done) {
    if (loop_ended_) return fail("the window loop has ended");
    d->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  return {};
}

bool GtkApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

bool GtkApp::has_window(std::string_view label) { return windows_.contains(label); }

void GtkApp::minimize(std::string_view label) {
  // The label is copied because the caller's view may be gone when the posted call runs. By then
  // the window may be gone too, and an unknown label does nothing.
  if (!on_main_thread()) return run_on_main([this, l = std::string(label)] { minimize(l); });
  auto it = windows_.find(label);
  if (it != windows_.end()) gtk_window_iconify(GTK_WINDOW(it->second->window));
}

void GtkApp::unminimize_and_focus(std::string_view label) {
  if (!on_main_thread())
    return run_on_main([this, l = std::string(label)] { unminimize_and_focus(l); });
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  gtk_window_deiconify(GTK_WINDOW(it->second->window));
  gtk_window_present(GTK_WINDOW(it->second->window));
}

// Reports physical pixels: GDK's logical 1920x1080 at scale 2 comes out as 3840x2160. Without a
// display the list is empty.
std::vector<Monitor> GtkApp::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    int scale = gdk_monitor_get_scale_factor(m);
    out.push_back({r.x * scale, r.y * scale, r.width * scale, r.height * scale,
                   static_cast<double>(scale)});
  }
  // GDK makes a monitor only of an output, so one that the server lists without an output of its
  // own (a wide screen split with `xrandr --setmonitor ... none`) would be missing here, while
  // the capture offers it to controllers and a privacy screen has to cover it. X scales every
  // monitor alike.
  if (auto listed = x11_monitors(display, out.empty() ? 1.0 : out.front().scale)) return *listed;
  return out;
}

Status GtkApp::create_window(const WindowSpec& spec) { return make_window(spec, false); }

// Destroying the widget runs forget_window, which erases the map entry, so it must not be used
// after that. Off the main thread this only posts the work and returns before the window is gone;
// the guarantee about the screen holds for callers on the main thread.
void GtkApp::destroy_window(std::string_view label) {
  if (!on_main_thread())
    return run_on_main([this, l = std::string(label)] { destroy_window(l); });
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second->window) return;
  gtk_widget_destroy(it->second->window);
  // Gone from the screen before the caller goes on: the privacy covers are destroyed and then
  // shown to the capture again, which must not catch them still mapped.
  gdk_display_sync(gdk_display_get_default());
}

boost::asio::any_io_executor GtkApp::executor() { return runtime_.get_executor(); }

std::expected<std::shared_ptr<picture::Sink>, std::string> GtkApp::open_picture(
    std::uint64_t tab, picture::Callbacks callbacks) {
  std::shared_ptr<picture::PictureWindow> pictures;
  {
    std::lock_guard lock(pictures_mu_);
    if (!pictures_) return std::unexpected(no_pictures_);
    // The copy keeps the picture window alive if the main window closes meanwhile, and lets open
    // run without the lock held.
    pictures = pictures_;
  }
  return pictures->open(tab, std::move(callbacks));
}

boost::asio::thread_pool& GtkApp::blocking() { return blocking_; }

// The granted window and app queries, dialogs, self-update and restart; window state is read and
// dialogs open on the main thread.
void GtkApp::serve_plugin(Call& call) {
  std::string_view cmd = call.command;
  if (cmd.starts_with("plugin:dialog|")) {
    // The operation is the part after the bar: "plugin:dialog|open" gives "open".
    return run_on_main([this, op = std::string(cmd.substr(cmd.find('|') + 1)), args = call.args,
                        reply = call.reply] {
      if (!dialogs_) return reply(std::unexpected("the window is gone"));
      // One gate serves the whole application, so a dialog opened from one window also blocks
      // those of the others. Posting to the main thread keeps its flag on one thread.
      dialog_gate_.serve(*dialogs_, op, args, reply);
    });
  }
  if (cmd.starts_with("plugin:updater|")) return serve_updater(call);
  if (cmd == "plugin:picture|place") {
    return run_on_main([this, args = call.args, reply = call.reply] {
      auto tab = args.find("tab");
      // Tab numbers are unsigned: 3 is accepted, while -1, 3.5 and "3" are errors.
      if (tab == args.end() || !tab->is_number_unsigned())
        return reply(std::unexpected("invalid args `tab` for command `plugin:picture|place`"));
      std::shared_ptr<picture::PictureWindow> pictures;
      {
        std::lock_guard lock(pictures_mu_);
        pictures = pictures_;
      }
      if (!pictures) return reply(std::unexpected(no_pictures_));
      auto placed = pictures->place(tab->get<std::uint64_t>(), args);
      if (!placed) return reply(std::unexpected("the picture's place: " + placed.error()));
      reply(Json());
    });
  }
  if (cmd == "plugin:process|restart") {
    // Answered first, because the restart ends the loop and the page with it.
    call.reply(Json());
    return request_restart();
  }
  // Constants, answered at once on the calling thread. An operation not listed here falls through
  // to the window commands below.
  if (cmd.starts_with("plugin:app|")) {
    std::string_view op = cmd.substr(cmd.find('|') + 1);
    if (op == "name") return call.reply(Json(product::name));
    if (op == "version" || op == "framework_version") return call.reply(Json(product::version));
    if (op == "identifier") return call.reply(Json(product::identifier));
    if (op == "supports_multiple_windows") return call.reply(Json(true));
    if (op == "bundle_type") return call.reply(Json("deb"));
  }
  // A query is about the window it came from unless it names another label.
  std::string label = call.window;
  if (call.args.contains("label") && call.args["label"].is_string())
    label = call.args["label"].get<std::string>();
  run_on_main([this, cmd = std::string(cmd), label, reply = call.reply] {
    if (cmd == "plugin:window|available_monitors" || cmd == "plugin:window|current_monitor" ||
        cmd == "plugin:window|primary_monitor") {
      auto list = monitors();
      // Both single-monitor queries answer with the first of the list, under the name "0", or null
      // when there is none. The names are positions in the list, so they can change when monitors
      // do.
      if (cmd != "plugin:window|available_monitors") {
        if (list.empty()) return reply(Json());
        return reply(monitor_json(list.front(), "0"));
      }
      Json out = Json::array();
      for (std::size_t i = 0; i < list.size(); ++i)
        out.push_back(monitor_json(list[i], std::to_string(i)));
      return reply(out);
    }
    if (cmd == "plugin:window|get_all_windows" || cmd == "plugin:webview|get_all_webviews") {
      Json out = Json::array();
      for (const auto& [l, w] : windows_) out.push_back(l);
      return reply(out);
    }
    auto it = windows_.find(label);
    // An entry found here still has its widget, because forget_window removes the entry while the
    // widget is being destroyed.
    if (it == windows_.end()) return reply(std::unexpected("window not found"));
    if (cmd == "plugin:window|title")
      return reply(Json(gtk_window_get_title(GTK_WINDOW(it->second->window))));
    if (cmd == "plugin:window|is_minimized") return reply(Json(it->second->minimized));
    reply(std::unexpected("Command " + cmd + " is not available in this version"));
  });
}

// The channel for progress events is resolved here, while the call is at hand, so a download
// without a valid one is refused before any work is posted. The task shares ownership of the
// updater.
void GtkApp::serve_updater(Call& call) {
  std::shared_ptr<Channel> events;
  if (call.command == "plugin:updater|download_and_install") {
    events = call.channel(call.args.contains("onEvent") ? call.args["onEvent"] : Json());
    if (!events)
      return call.reply(std::unexpected(
          "invalid args `onEvent` for command `plugin:updater|download_and_install`: expected a "
          "channel"));
  }
  // Network and disk work: on the blocking pool.
  boost::asio::post(blocking_, [updater = updater_, events, cmd = call.command,
                                reply = call.reply] {
    if (cmd == "plugin:updater|check") {
      auto r = updater->check();
      if (!r) return reply(std::unexpected(r.error().to_string()));
      // A check that finds no update is a success and replies null; a failed check was rejected
      // above.
      return reply(*r ? (*r)->to_json() : Json());
    }
    auto s = updater->download_and_install([&](const Json& e) { events->send_json(e); });
    if (!s) return reply(std::unexpected(s.error().to_string()));
    reply(Json());
  });
}

namespace {

const char* const uri_list = "text/uri-list";

bool offers_files(GdkDragContext* context) {
  // Targets are interned atoms, so comparing the pointers is enough.
  GdkAtom want = gdk_atom_intern_static_string(uri_list);
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == want) return true;
  return false;
}

Json drop_position(const FileDrag& d) { return {{"x", d.x}, {"y", d.y}}; }

}  // namespace

// The view takes file drags itself: the page hears "drag-drop" events with absolute paths, and
// WebKit never sees the drop (it would open the file in place of the page). Drags that carry no
// files (text inside the page) stay WebKit's.
void GtkApp::accept_file_drops(Window& w) {
  GtkWidget* view = GTK_WIDGET(w.view);
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                  guint time, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     FileDrag& d = win->drag;
                     // Returning FALSE passes the drag on to WebKit. Once a drag is active its
                     // targets are not looked at again.
                     if (!d.active && !offers_files(context)) return FALSE;
                     // The pointer came back before the postponed leave ran, so the same drag goes
                     // on and the page hears neither "leave" nor a second "enter".
                     if (d.leave_source) {
                       g_source_remove(d.leave_source);
                       d.leave_source = 0;
                     }
                     d.x = x;
                     d.y = y;
                     if (!d.active) {
                       d = FileDrag{};
                       // The request is asynchronous. Until its answer sets entered, motions send
                       // nothing, so the page does not hear "over" before "enter".
                       d.active = d.requested = true;
                       d.x = x;
                       d.y = y;
                       gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(uri_list),
                                         time);
                     } else if (d.entered) {
                       win->app->emit("drag-drop", {{"type", "over"}, {"position", drop_position(d)}});
                     }
                     // A copy where the source allows it: the page only takes the paths.
                     GdkDragAction allowed = gdk_drag_context_get_actions(context);
                     gdk_drag_status(context,
                                     (allowed & GDK_ACTION_COPY)
                                         ? GDK_ACTION_COPY
                                         : gdk_drag_context_get_suggested_action(context),
                                     time);
                     // TRUE claims the drag for this handler; the status above has to be given for
                     // each motion claimed.
                     return TRUE;
                   }),
                   &w);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                  guint time, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     FileDrag& d = win->drag;
                     if (!d.active && !offers_files(context)) return FALSE;
                     // The leave that GTK sent just ahead of this drop is cancelled, or it would
                     // reset the state while the file list is on its way.
                     if (d.leave_source) {
                       g_source_remove(d.leave_source);
                       d.leave_source = 0;
                     }
                     // The list is requested afresh, and dropping routes the answer to the "drop"
                     // branch.
                     d.active = d.requested = d.dropping = true;
                     d.x = x;
                     d.y = y;
                     gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(uri_list),
                                       time);
                     return TRUE;
                   }),
                   &w);
  g_signal_connect(
      view, "drag-data-received",
      G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint,
                     GtkSelectionData* selection, guint, guint time, gpointer data) {
        auto* win = static_cast<Window*>(data);
        FileDrag& d = win->drag;
        // Data that was not asked for here belongs to a drag WebKit is handling, and passes on to
        // it.
        if (!d.requested) return;
        // WebKit's own handler runs after this one, so stopping the emission keeps the data from
        // it.
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        d.requested = false;
        Json paths = Json::array();
        // A selection without usable addresses gives null, and the page then gets an empty list.
        if (gchar** uris = gtk_selection_data_get_uris(selection)) {
          for (gchar** u = uris; *u; ++u) {
            // Local files only; other addresses are not paths.
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
              if (g_path_is_absolute(path)) paths.push_back(path);
              g_free(path);
            }
          }
          g_strfreev(uris);
        }
        if (d.dropping) {
          win->app->emit("drag-drop",
                         {{"type", "drop"}, {"paths", paths}, {"position", drop_position(d)}});
          // The source hears success only when a path was found. FALSE asks it not to delete its
          // files, as they were merely named.
          gtk_drag_finish(context, !paths.empty(), FALSE, time);
          // Back to the idle state, so the next drag starts with a fresh request.
          d = FileDrag{};
          return;
        }
        d.entered = true;
        win->app->emit("drag-drop",
                       {{"type", "enter"}, {"paths", paths}, {"position", drop_position(d)}});
      }),
      &w);
  g_signal_connect(view, "drag-leave",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     FileDrag& d = win->drag;
                     if (!d.active) return;
                     g_signal_stop_emission_by_name(widget, "drag-leave");
                     // GTK sends a leave just before a drop: wait for the loop to turn first.
                     if (d.leave_source) return;
                     d.leave_source = g_idle_add(
                         +[](gpointer p) -> gboolean {
                           auto* w = static_cast<Window*>(p);
                           FileDrag& drag = w->drag;
                           // Returning G_SOURCE_REMOVE ends this source, so its id is cleared
                           // before another handler tries to remove it.
                           drag.leave_source = 0;
                           if (drag.dropping) return G_SOURCE_REMOVE;
                           // Read before the reset wipes it. A page that was not told "enter" is
                           // not told "leave" either, as when the pointer crosses the view before
                           // the file list arrives.
                           bool entered = drag.entered;
                           drag = FileDrag{};
                           if (entered) w->app->emit("drag-drop", {{"type", "leave"}});
                           return G_SOURCE_REMOVE;
                         },
                         win);
                   }),
                   &w);
}

}  // namespace tervalon::desktop
