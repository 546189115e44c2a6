/*
 * Picks the way to reach the desktop and runs a GNOME session over D-Bus for screen, input and
 * clipboard. Starting a session creates a remote desktop session, ties a screen cast with one
 * stream per monitor to it, and waits until each stream has its PipeWire node. After that, input
 * goes out from the caller's thread without waiting for replies, while mutter's signals arrive on
 * a thread of the session's own. Both sides meet in the state guarded by `mu`. Clipboard contents
 * travel through file descriptors that mutter hands out.
 */
#include "tervalon/wayland/mutter.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dbus.h"
#include "tervalon/base/log.h"

namespace tervalon::wayland {
namespace {

using namespace detail;

constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

// Joins two lists of the reply by connector name: the physical monitors give the current mode, the
// logical ones the position, rotation and primary flag. A connector without a current mode is left
// out.
Result<std::vector<Monitor>> read_monitors(GDBusConnection* c) {
  auto state = call(c, kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName,
                    "GetCurrentState", nullptr);
  if (!state) return fail(state.error().context("reading the monitor layout"));
  // (u a((ssss)a(siiddada{sv})a{sv}) a(iiduba(ssss)a{sv}) a{sv})
  struct Mode {
    std::uint32_t width, height;
  };
  std::vector<std::pair<std::string, Mode>> modes;
  GVariant* physical = g_variant_get_child_value(state->v, 1);
  for (gsize i = 0; i < g_variant_n_children(physical); ++i) {
    GVariant* m = g_variant_get_child_value(physical, i);
    const gchar* connector = nullptr;
    GVariant* spec = g_variant_get_child_value(m, 0);
    // `&s` borrows the text from `spec`, which therefore is released only after the name has been
    // used.
    g_variant_get_child(spec, 0, "&s", &connector);
    GVariant* mode_list = g_variant_get_child_value(m, 1);
    for (gsize k = 0; k < g_variant_n_children(mode_list); ++k) {
      GVariant* mode = g_variant_get_child_value(mode_list, k);
      gint32 w = 0, h = 0;
      g_variant_get_child(mode, 1, "i", &w);
      g_variant_get_child(mode, 2, "i", &h);
      GVariant* props = g_variant_get_child_value(mode, 6);
      gboolean current = FALSE;
      // A mode without this property leaves `current` at FALSE and is passed over.
      g_variant_lookup(props, "is-current", "b", &current);
      if (current && w > 0 && h > 0) {
        modes.emplace_back(connector, Mode{std::uint32_t(w), std::uint32_t(h)});
      }
      g_variant_unref(props);
      g_variant_unref(mode);
    }
    g_variant_unref(mode_list);
    g_variant_unref(spec);
    g_variant_unref(m);
  }
  g_variant_unref(physical);

  std::vector<Monitor> out;
  GVariant* logical = g_variant_get_child_value(state->v, 2);
  for (gsize i = 0; i < g_variant_n_children(logical); ++i) {
    GVariant* lm = g_variant_get_child_value(logical, i);
    gint32 x = 0, y = 0;
    guint32 transform = 0;
    gboolean primary = FALSE;
    g_variant_get_child(lm, 0, "i", &x);
    g_variant_get_child(lm, 1, "i", &y);
    g_variant_get_child(lm, 3, "u", &transform);
    g_variant_get_child(lm, 4, "b", &primary);
    GVariant* specs = g_variant_get_child_value(lm, 5);
    for (gsize k = 0; k < g_variant_n_children(specs); ++k) {
      GVariant* spec = g_variant_get_child_value(specs, k);
      const gchar* connector = nullptr;
      g_variant_get_child(spec, 0, "&s", &connector);
      auto mode = std::ranges::find_if(modes, [&](const auto& m) { return m.first == connector; });
      if (mode != modes.end()) {
        Monitor mon;
        mon.connector = connector;
        // Made from the connector's name alone, so the same connector keeps its id from one
        // session to the next.
        mon.id = connector_id(mon.connector);
        mon.x = x;
        mon.y = y;
        // The mode's size is that of the unturned panel: 1920x1080 with transform 1 becomes
        // 1080x1920, with transform 2 it stays as it is.
        const bool turned = transform % 2 == 1;  // 90 and 270 degrees, flipped or not
        mon.width = turned ? mode->second.height : mode->second.width;
        mon.height = turned ? mode->second.width : mode->second.height;
        // Mirrored monitors share one logical monitor; only the first of them is marked as
        // primary.
        mon.primary = primary && k == 0;
        out.push_back(std::move(mon));
      }
      g_variant_unref(spec);
    }
    g_variant_unref(specs);
    g_variant_unref(lm);
  }
  g_variant_unref(logical);
  // Puts the primary monitor first and keeps the order of the rest: A, B (primary), C becomes B,
  // A, C.
  std::ranges::stable_partition(out, [](const Monitor& m) { return m.primary; });
  if (out.empty()) return fail("mutter reports no monitor that is switched on");
  return out;
}

// Returns a floating reference, which the container it is added to takes over; the caller must not
// release it in that case.
GVariant* string_array(const std::vector<std::string>& items) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& s : items) g_variant_builder_add(&b, "s", s.c_str());
  return g_variant_builder_end(&b);
}

// Copies the strings, so the variant may be released afterwards. Null gives an empty list.
std::vector<std::string> strings_of(GVariant* as) {
  std::vector<std::string> out;
  if (!as) return out;
  for (gsize i = 0; i < g_variant_n_children(as); ++i) {
    const gchar* s = nullptr;
    g_variant_get_child(as, i, "&s", &s);
    out.emplace_back(s);
  }
  return out;
}

// Writes everything or returns false. The five seconds count for each wait on a full pipe, not for
// the whole transfer, so a slow reader that keeps taking data is not cut off.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      continue;
    }
    // A write of nothing counts as failure too; otherwise the loop could spin without progress.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string_view layer_name(Layer layer) {
  switch (layer) {
    case Layer::Mutter: return "GNOME remote desktop (Wayland)";
    case Layer::Portal: return "desktop portal (Wayland)";
    case Layer::X11: return "X11";
  }
  return "X11";
}

Layer detect_layer() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  // Both variables must speak for Wayland; an empty `WAYLAND_DISPLAY` counts as unset.
  if (!display || !*display || !type || std::string_view(type) != "wayland") return Layer::X11;
  auto c = connect_session_bus();
  if (!c) return Layer::X11;
  Layer layer = Layer::X11;
  // Mutter is asked for first, because GNOME usually has a portal on the bus as well and would
  // otherwise end up with that layer. Mutter must be running, while for the portal it is enough
  // that the bus can start it.
  if (has_owner(*c, kRemoteDesktopName)) {
    layer = Layer::Mutter;
  } else if (has_owner(*c, kPortalName) || is_activatable(*c, kPortalName)) {
    layer = Layer::Portal;
  }
  g_dbus_connection_close_sync(*c, nullptr, nullptr);
  g_object_unref(*c);
  return layer;
}

Layer system_layer() {
  // Detected once, on the first call, and kept for the life of the process; callers arriving at
  // the same time wait for that one result.
  static const Layer layer = [] {
    Layer l = detect_layer();
    logger()->info("screen, input and clipboard through {}", layer_name(l));
    return l;
  }();
  return layer;
}

Result<std::vector<Monitor>> monitors() {
  GErrorText e;
  // This connection is shared within the process, so it is only released below, not closed.
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.error);
  if (!c) return fail("no session bus: {}", e.text());
  auto out = read_monitors(c);
  g_object_unref(c);
  return out;
}

// ---- the session ----------------------------------------------------------------------------

struct MutterSession::Impl {
  // Null until `start` has connected; the destructor relies on that to clean up a start that
  // failed early.
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::vector<guint> subscriptions;
  // Empty until mutter has created the session, which tells the destructor whether there is one to
  // stop.
  std::string rd_path;
  std::string sc_path;
  // Filled before the signal thread starts and not resized after that; the signals only set
  // `node_id`, under `mu`.
  std::vector<Stream> streams;
  DevicePriming priming;

  mutable std::mutex mu;
  std::condition_variable changed;
  // This flag and the next are set by signals and never cleared: once either is true the session
  // is unusable for good, and `shared` opens another.
  bool closed = false;
  bool layout_changed = false;
  // Clipboard.
  Selection current;
  // Goes up with each owner signal and each offer of our own, so one offer can raise it twice.
  // Compare it for change; it does not count selections.
  std::uint64_t selection_serial = 0;
  // Gives the bytes for a type we offered; replaced under `mu` by `offer` and called on the signal
  // thread.
  Provider provider;

  // The session is stopped while the connection still works. The thread is joined before the bus
  // and the context are released, since it runs on both.
  ~Impl() {
    if (bus) {
      for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
      // A session that mutter has closed itself is gone, so there is nothing left to stop.
      if (!rd_path.empty() && !is_closed()) {
        g_dbus_connection_call_sync(bus, kRemoteDesktopName, rd_path.c_str(),
                                    kRemoteDesktopSession, "Stop", nullptr, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      }
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
    }
    if (loop) {
      g_main_loop_quit(loop);
      if (thread.joinable()) thread.join();
      g_main_loop_unref(loop);
    }
    if (bus) g_object_unref(bus);
    if (context) g_main_context_unref(context);
  }

  // Takes `mu`, which is not recursive: do not call it with the lock held.
  bool is_closed() const {
    std::lock_guard lock(mu);
    return closed;
  }

  void subscribe(const char* sender, const char* iface, const char* member, const char* path,
                 GDBusSignalCallback cb) {
    // The callbacks get this object as a bare pointer, so the destructor has to unsubscribe them
    // and join the thread.
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        bus, sender, iface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, cb, this, nullptr));
  }

  void send(const char* method, GVariant* args) {
    // No reply asked for: input goes out in order without a round trip per event.
    g_dbus_connection_call(bus, kRemoteDesktopName, rd_path.c_str(), kRemoteDesktopSession, method,
                           args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  // Uses `send` directly, as the public input methods would first wait for the very devices these
  // events bring up.
  void taps() {
    send("NotifyKeyboardKeycode", g_variant_new("(ub)", 42u, TRUE));  // KEY_LEFTSHIFT
    send("NotifyKeyboardKeycode", g_variant_new("(ub)", 42u, FALSE));
    send("NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
  }
  void prime_devices() { priming.prime([this] { taps(); }); }
  // `start` has primed the devices already, so this usually only sleeps out what is left of the
  // settling pause: with 100 ms set and 30 ms gone, the first event waits 70 ms and later ones not
  // at all.
  void wait_devices() { priming.wait([this] { taps(); }); }

  static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    logger()->info("mutter closed the remote desktop session");
    std::lock_guard lock(impl->mu);
    // Also ends the wait in `start`, which then reports the closing instead of running into its
    // time limit.
    impl->closed = true;
    impl->changed.notify_all();
  }

  static void on_monitors_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    std::lock_guard lock(impl->mu);
    // The streams and their monitors were read at the start and are not updated, so a new layout
    // calls for a new session.
    impl->layout_changed = true;
  }

  static void on_stream_added(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                              const gchar*, GVariant* params, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    guint32 node = 0;
    g_variant_get(params, "(u)", &node);
    std::lock_guard lock(impl->mu);
    for (Stream& s : impl->streams) {
      // The signal carries only the node; the object path it came from tells which stream it
      // belongs to.
      if (s.path == path) s.node_id = node;
    }
    impl->changed.notify_all();
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GVariant* params, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    GVariant* options = g_variant_get_child_value(params, 0);
    // Mutter sends the types wrapped in a tuple, "(as)", though its interface says "as".
    GVariant* types = g_variant_lookup_value(options, "mime-types", nullptr);
    if (types && g_variant_is_of_type(types, G_VARIANT_TYPE("(as)"))) {
      // The child holds a reference of its own, so the wrapper can be released first.
      GVariant* inner = g_variant_get_child_value(types, 0);
      g_variant_unref(types);
      types = inner;
    } else if (types && !g_variant_is_of_type(types, G_VARIANT_TYPE("as"))) {
      // Any other type is dropped and gives an empty list of types.
      g_variant_unref(types);
      types = nullptr;
    }
    // Stays FALSE if mutter leaves the property out.
    gboolean ours = FALSE;
    g_variant_lookup(options, "session-is-owner", "b", &ours);
    {
      std::lock_guard lock(impl->mu);
      impl->current = Selection{strings_of(types), ours != FALSE};
      ++impl->selection_serial;
    }
    impl->changed.notify_all();
    if (types) g_variant_unref(types);
    g_variant_unref(options);
  }

  static void on_transfer(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar*, GVariant* params, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const gchar* mime = nullptr;
    guint32 serial = 0;
    g_variant_get(params, "(&su)", &mime, &serial);
    // The provider is copied under the lock and called without it, so it may ask for the selection
    // itself and a slow one does not block users of `mu`. It does hold up the other signals, which
    // share this thread.
    Provider provide;
    {
      std::lock_guard lock(impl->mu);
      provide = impl->provider;
    }
    std::optional<std::vector<std::uint8_t>> data;
    if (provide) data = provide(mime);
    impl->answer_transfer(serial, data);
  }

  // Runs to `SelectionWriteDone` on every path, with false where there was no data or the write
  // failed, so that mutter learns the outcome either way.
  void answer_transfer(guint32 serial, const std::optional<std::vector<std::uint8_t>>& data) {
    bool ok = false;
    if (data) {
      GUnixFDList* fds = nullptr;
      GErrorText e;
      GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
          bus, kRemoteDesktopName, rd_path.c_str(), kRemoteDesktopSession, "SelectionWrite",
          g_variant_new("(u)", serial), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
          kCallLimitMs, nullptr, &fds, nullptr, &e.error);
      if (r) {
        gint32 index = 0;
        g_variant_get(r, "(h)", &index);
        // This gives a duplicate of the descriptor the list holds. Both must be closed, ours and
        // then the list's, before the reader can see the end of the data.
        int fd = g_unix_fd_list_get(fds, index, nullptr);
        if (fd >= 0) {
          ok = write_all(fd, data->data(), data->size());
          ::close(fd);
        }
        g_variant_unref(r);
        g_object_unref(fds);
      } else {
        logger()->warn("clipboard: SelectionWrite: {}", e.text());
      }
    }
    g_dbus_connection_call(bus, kRemoteDesktopName, rd_path.c_str(), kRemoteDesktopSession,
                           "SelectionWriteDone", g_variant_new("(ub)", serial, ok), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  // The order matters: sessions and streams first, then the subscriptions, which need their paths,
  // and only then Start. On an error it just returns, and the destructor undoes what was set up.
  Status start() {
    auto c = connect_session_bus();
    if (!c) return fail(c.error());
    bus = *c;
    auto mons = read_monitors(bus);
    if (!mons) return fail(mons.error());

    auto rd = call(bus, kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopName,
                   "CreateSession", nullptr, G_VARIANT_TYPE("(o)"));
    if (!rd) return fail(rd.error());
    const gchar* path = nullptr;
    // `path` points into the reply, so it is copied at once; the variable is used again for later
    // replies.
    g_variant_get(rd->v, "(&o)", &path);
    rd_path = path;
    auto id = call(bus, kRemoteDesktopName, rd_path, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", kRemoteDesktopSession, "SessionId"),
                   G_VARIANT_TYPE("(v)"));
    if (!id) return fail(id.error());
    GVariant* boxed = nullptr;
    g_variant_get(id->v, "(v)", &boxed);
    std::string session_id = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);

    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    // The id binds the screen cast to the remote desktop session, so the one Start below sets both
    // going, and absolute pointer motion can name a stream.
    g_variant_builder_add(&opts, "{sv}", "remote-desktop-session-id",
                          g_variant_new_string(session_id.c_str()));
    auto sc = call(bus, kScreenCastName, kScreenCastPath, kScreenCastName, "CreateSession",
                   g_variant_new("(a{sv})", &opts), G_VARIANT_TYPE("(o)"));
    if (!sc) return fail(sc.error());
    g_variant_get(sc->v, "(&o)", &path);
    sc_path = path;

    for (const Monitor& m : *mons) {
      GVariantBuilder rec;
      g_variant_builder_init(&rec, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&rec, "{sv}", "cursor-mode", g_variant_new_uint32(1));  // embedded
      auto st = call(bus, kScreenCastName, sc_path, kScreenCastSession, "RecordMonitor",
                     g_variant_new("(sa{sv})", m.connector.c_str(), &rec), G_VARIANT_TYPE("(o)"));
      if (!st) return fail(st.error().context(fmt::format("recording {}", m.connector)));
      g_variant_get(st->v, "(&o)", &path);
      // Node 0 means that the stream has not been announced yet; the wait below looks for exactly
      // that.
      streams.push_back(Stream{m, path, 0});
    }

    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    // Signals are delivered on the context that is the thread's default when subscribing.
    g_main_context_push_thread_default(context);
    // Subscribed before Start, or the nodes could be announced while no one listens and the wait
    // would time out.
    subscribe(kRemoteDesktopName, kRemoteDesktopSession, "Closed", rd_path.c_str(), on_closed);
    subscribe(kDisplayConfigName, kDisplayConfigName, "MonitorsChanged", kDisplayConfigPath,
              on_monitors_changed);
    for (const Stream& s : streams) {
      subscribe(kScreenCastName, kScreenCastStream, "PipeWireStreamAdded", s.path.c_str(),
                on_stream_added);
    }
    subscribe(kRemoteDesktopName, kRemoteDesktopSession, "SelectionOwnerChanged", rd_path.c_str(),
              on_owner_changed);
    subscribe(kRemoteDesktopName, kRemoteDesktopSession, "SelectionTransfer", rd_path.c_str(),
              on_transfer);
    g_main_context_pop_thread_default(context);
    // Must be running before Start: its loop delivers the signals that the wait below depends on.
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "tervalon-mutter");
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });

    auto started = call(bus, kRemoteDesktopName, rd_path, kRemoteDesktopSession, "Start", nullptr);
    if (!started) return fail(started.error());
    std::unique_lock lock(mu);
    const bool all = changed.wait_for(lock, kStartLimit, [&] {
      return closed || std::ranges::all_of(streams, [](const Stream& s) { return s.node_id != 0; });
    });
    // Tested first, because a closed session ends the wait with success as well.
    if (closed) return fail("mutter closed the remote desktop session as it started");
    if (!all) return fail("mutter started no screen-cast stream");
    // The calls below may take a while, and the signal callbacks need the lock meanwhile.
    lock.unlock();

    // The clipboard is mutter's to give: enabled once, it works while we have no focus.
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
    auto clip = call(bus, kRemoteDesktopName, rd_path, kRemoteDesktopSession, "EnableClipboard",
                     g_variant_new("(a{sv})", &none));
    // A missing clipboard is only logged; screen and input work without it.
    if (!clip) logger()->warn("the clipboard is not shared: {}", clip.error().to_string());
    // Done here already, so that the time the devices need is not added to the user's first input.
    prime_devices();
    return {};
  }
};

MutterSession::MutterSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MutterSession::~MutterSession() = default;

Result<std::shared_ptr<MutterSession>> MutterSession::open() {
  auto impl = std::make_unique<Impl>();
  // If this fails, `impl` goes out of scope and its destructor stops whatever had been started.
  if (auto ok = impl->start(); !ok) {
    return fail(ok.error().context("cannot start a GNOME remote desktop session"));
  }
  logger()->info("GNOME remote desktop session {} with {} stream(s)", impl->rd_path,
                 impl->streams.size());
  return std::shared_ptr<MutterSession>(new MutterSession(std::move(impl)));
}

// Holds only a weak pointer, so the session ends with its last user.
Result<std::shared_ptr<MutterSession>> MutterSession::shared() {
  static std::mutex mu;
  static std::weak_ptr<MutterSession> current;
  // Held while opening too: a second caller waits and then gets the same session instead of
  // starting another.
  std::lock_guard lock(mu);
  // A session that is no longer usable stays alive for those who hold it, but new callers get a
  // fresh one.
  if (auto s = current.lock(); s && s->usable()) return s;
  auto s = open();
  // A failure is not remembered; the next call tries again.
  if (s) current = *s;
  return s;
}

const std::vector<Stream>& MutterSession::streams() const { return impl_->streams; }

// The pointer leads into the session's own list and is good only as long as the session. An id no
// stream has gives null.
const Stream* DesktopSession::stream_of(std::uint32_t display_id) const {
  for (const Stream& s : streams()) {
    if (s.monitor.id == display_id) return &s;
  }
  return nullptr;
}

// Finds the stream whose monitor contains the point, or else the nearest one. On a tie the earlier
// stream wins, which favours the primary monitor; without streams the result is null.
const Stream* DesktopSession::stream_at(double x, double y) const {
  const Stream* best = nullptr;
  double best_distance = INFINITY;
  for (const Stream& s : streams()) {
    const auto& m = s.monitor;
    // Zero inside the monitor, else the distance to its nearest edge: for x = 2000 and a monitor
    // 1920 wide at 0, the last column is 1919 and `dx` is 81.
    const double dx = std::max({m.x - x, 0.0, x - (m.x + double(m.width) - 1)});
    const double dy = std::max({m.y - y, 0.0, y - (m.y + double(m.height) - 1)});
    const double d = dx * dx + dy * dy;
    if (d < best_distance) {
      best_distance = d;
      best = &s;
    }
  }
  return best;
}

bool MutterSession::usable() const {
  std::lock_guard lock(impl_->mu);
  // The last test catches a lost bus connection, after which no Closed signal could arrive.
  return !impl_->closed && !impl_->layout_changed && !g_dbus_connection_is_closed(impl_->bus);
}

void MutterSession::pointer_absolute(const Stream& stream, double x, double y) {
  impl_->wait_devices();
  // The position is passed on unchanged next to the stream's path; the monitor's origin is not
  // subtracted here.
  impl_->send("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream.path.c_str(), x, y));
}

void MutterSession::pointer_button(std::int32_t evdev_button, bool pressed) {
  impl_->wait_devices();
  impl_->send("NotifyPointerButton", g_variant_new("(ib)", evdev_button, pressed));
}

void MutterSession::pointer_axis_discrete(std::uint32_t axis, std::int32_t steps) {
  impl_->wait_devices();
  impl_->send("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

void MutterSession::key_code(std::uint32_t evdev_code, bool pressed) {
  impl_->wait_devices();
  impl_->send("NotifyKeyboardKeycode", g_variant_new("(ub)", evdev_code, pressed));
}

void MutterSession::key_sym(std::uint32_t keysym, bool pressed) {
  impl_->wait_devices();
  // The keysym is not checked against the layout; a caller who needs to know asks `layout()`
  // first.
  impl_->send("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
}

// Also the place where a lost connection shows, as the input calls themselves ask for no reply and
// report nothing.
Status MutterSession::flush_input() {
  // Mutter answers in order: a call that is answered comes after all input sent before it.
  auto r = call(impl_->bus, kRemoteDesktopName, impl_->rd_path, "org.freedesktop.DBus.Peer",
                "Ping", nullptr);
  if (!r) return fail(r.error());
  return {};
}

// Null if the layout could not be opened during priming, so callers must check.
LayoutKeys* MutterSession::layout() { return impl_->priming.layout(); }

Status MutterSession::offer(std::vector<std::string> mime_types, Provider provide) {
  {
    std::lock_guard lock(impl_->mu);
    // Set before mutter hears of the offer, since a transfer may be requested as soon as it does.
    impl_->provider = std::move(provide);
  }
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
  // Copies the types into the message, which leaves the list free to be moved into `current`
  // below.
  g_variant_builder_add(&opts, "{sv}", "mime-types", string_array(mime_types));
  auto r = call(impl_->bus, kRemoteDesktopName, impl_->rd_path, kRemoteDesktopSession,
                "SetSelection", g_variant_new("(a{sv})", &opts));
  if (!r) return fail(r.error());
  // Ours from now on, before mutter's signal says so: a read right after must not ask the
  // previous owner.
  {
    std::lock_guard lock(impl_->mu);
    impl_->current = Selection{std::move(mime_types), true};
    ++impl_->selection_serial;
  }
  impl_->changed.notify_all();
  return {};
}

MutterSession::Selection MutterSession::selection() const {
  std::lock_guard lock(impl_->mu);
  // A copy, so that a later owner change does not alter what the caller holds.
  return impl_->current;
}

std::uint64_t MutterSession::selection_serial() const {
  std::lock_guard lock(impl_->mu);
  return impl_->selection_serial;
}

// Reads until the owner closes its end, and returns either the whole contents or an error, never a
// part.
Result<std::vector<std::uint8_t>> MutterSession::read_selection(const std::string& mime,
                                                                std::size_t limit_bytes) {
  GUnixFDList* fds = nullptr;
  GErrorText e;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      impl_->bus, kRemoteDesktopName, impl_->rd_path.c_str(), kRemoteDesktopSession,
      "SelectionRead", g_variant_new("(s)", mime.c_str()), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &fds, nullptr, &e.error);
  if (!r) return fail("SelectionRead: {}", e.text());
  gint32 index = 0;
  g_variant_get(r, "(h)", &index);
  g_variant_unref(r);
  int fd = g_unix_fd_list_get(fds, index, nullptr);
  // Closes only the list's descriptor; `fd` is a duplicate and remains ours to close.
  g_object_unref(fds);
  if (fd < 0) return fail("SelectionRead gave no file descriptor");
  // The descriptor is non-blocking; the owner may be slow to write.
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  // One deadline for the whole transfer; arriving data does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The outcome if the loop ends by running out of time; the other exits replace it.
  Result<std::vector<std::uint8_t>> result = fail("the clipboard's owner did not finish in time");
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      // Checked after appending, so `out` can pass the limit by up to one buffer before the read
      // is given up. With a limit of 100, exactly 100 bytes are accepted and 101 are not.
      if (out.size() > limit_bytes) {
        result = fail("the clipboard holds more than {} bytes", limit_bytes);
        break;
      }
      continue;
    }
    // End of file is the only success; an empty selection gives an empty vector.
    if (n == 0) {
      result = std::move(out);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      result = fail("reading the clipboard: {}", std::strerror(errno));
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // The result is not needed: the next read finds out whether there is data, an end or an error,
    // and the deadline is checked again before any further wait.
    poll(&p, 1, static_cast<int>(left.count()));
  }
  ::close(fd);
  return result;
}

}  // namespace tervalon::wayland
