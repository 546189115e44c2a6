/*
 * Opens a remote desktop session through the desktop portal over D-Bus, sends keyboard and pointer
 * input to it and hands out the PipeWire descriptor for its video streams. Opening runs
 * CreateSession, SelectDevices, SelectSources and Start in that order, and the calling thread
 * sleeps while a private main loop thread receives the Response signals. Callers of the shared
 * entry point get one common session: the first starts it, the others wait for the same result,
 * and it lives as long as somebody holds it. A restore token kept in a file lets a later start go
 * without the dialog, and is replaced or removed after a start that used the file.
 */
#include "tervalon/wayland/portal.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>

#include "dbus.h"
#include "tervalon/base/private_files.h"

namespace tervalon::wayland {
namespace {

using namespace detail;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// Bits of one mask: asking for both devices sends 1 | 2 = 3, and the mask the portal grants is
// tested the same way.
constexpr std::uint32_t kKeyboard = 1, kPointer = 2;
constexpr std::uint32_t kMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
// Kept until the user revokes it.
constexpr std::uint32_t kPersistUntilRevoked = 2;
// The first RemoteDesktop version that restores sessions (GNOME 43's portal is version 1).
constexpr std::uint32_t kRestoringVersion = 2;
// A restored start answers at once; only a start that takes longer has put up a dialog.
constexpr auto kRestoreGrace = std::chrono::seconds(2);
// Tokens are short (a UUID on GNOME and KDE); anything else in the file is not one of ours.
constexpr std::size_t kMaxTokenBytes = 512;

// The innermost errors of the user's refusal and of a dialog left unanswered.
constexpr ErrorKind kDeclined{"the user declined"};
constexpr ErrorKind kUnanswered{"the user did not answer"};

// The kind is what refusal() looks for later; the text only repeats its name for the log.
Error user_answer(const ErrorKind& kind) { return Error(kind, std::string(kind.name)); }

// The result is a floating reference, which the enclosing g_variant_new takes over through
// "@a{sv}", so callers do not unref it.
GVariant* empty_options() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  return g_variant_builder_end(&b);
}

}  // namespace

// Owns the connection, the loop thread and the portal session. The fields are filled by start() on
// the caller's thread; `closed` is the one the loop thread writes, hence its mutex.
struct PortalSession::Impl {
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::string sender;  // our unique name as request paths spell it
  std::string session_handle;
  std::vector<Stream> streams;
  std::uint32_t devices = 0;
  DevicePriming priming;
  // Zero means that there is no Closed subscription to remove.
  guint closed_id = 0;
  int next_token = 0;

  mutable std::mutex mu;
  std::condition_variable answered;
  bool closed = false;

  // The order matters: the session is closed while the bus still works, and the loop is stopped
  // and its thread joined before the context it runs on is released. The null checks let this
  // clean up after a start() that failed halfway.
  ~Impl() {
    if (bus) {
      close_session();
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
    }
    if (loop) {
      g_main_loop_quit(loop);
      if (thread.joinable()) thread.join();
      g_main_loop_unref(loop);
    }
    if (context) g_main_context_unref(context);
    if (bus) g_object_unref(bus);
  }

  // Lives on the stack of request() and is filled from the loop thread. An engaged `code` means
  // that the Response came; `results` is a reference of our own, released here.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::uint32_t> code;
    GVariant* results = nullptr;
    ~Answer() {
      if (results) g_variant_unref(results);
    }
  };

  // Runs on the loop thread. "@a{sv}" gives a new reference to the results, so they outlive the
  // signal's parameters.
  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer data) {
    auto* a = static_cast<Answer*>(data);
    std::lock_guard lock(a->mu);
    guint32 code = 2;
    g_variant_get(params, "(u@a{sv})", &code, &a->results);
    a->code = code;
    a->cv.notify_all();
  }

  // Only sets the flag. The session is not torn down here: usable() turns false, and the next call
  // of PortalSession::shared opens a new one.
  static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    logger()->info("the desktop portal closed the remote desktop session");
    std::lock_guard lock(impl->mu);
    impl->closed = true;
  }

  // Runs `fn` on the loop's thread and waits for it: signals are delivered on the context that
  // was the thread's default when they were subscribed to.
  void on_loop(const std::function<void()>& fn) {
    // `done`, `task` and `fn` are passed by address from this stack frame, so returning before the
    // task has run would leave the loop thread with dangling pointers.
    std::promise<void> done;
    auto task = [&] {
      fn();
      done.set_value();
    };
    using Task = decltype(task);
    g_main_context_invoke(context, +[](gpointer data) -> gboolean {
      (*static_cast<Task*>(data))();
      // Removes the source after one run; otherwise the loop would call a task whose stack frame
      // is gone.
      return G_SOURCE_REMOVE;
    }, &task);
    done.get_future().wait();
  }

  // The request that may put a dialog up: `tell` is called once it has waited `after` for the
  // user's answer.
  struct UserWait {
    // May be empty, in which case request() goes straight to waiting for the deadline.
    std::function<void()> tell;
    std::chrono::milliseconds after{0};
  };

  // One portal request: the call with a handle token of ours, then its Response signal. The
  // results on success; the user's cancel (1) and other failures (2) as errors.
  Result<VariantRef> request(const char* iface, const char* method,
                             const std::function<GVariant*(const std::string& token)>& args,
                             std::chrono::milliseconds limit, const UserWait* user = nullptr) {
    // The portal builds the request's path from our bus name and this token, so the path is known
    // before the call. For sender "1_42" and the first token it is
    // /org/freedesktop/portal/desktop/request/1_42/tervalon1.
    const std::string token = fmt::format("tervalon{}", ++next_token);
    const std::string path = fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
    Answer answer;
    // Subscribed before the call, so that an answer given at once is not missed.
    guint id = 0;
    on_loop([&] {
      id = g_dbus_connection_signal_subscribe(bus, kPortalName, kRequest, "Response", path.c_str(),
                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer,
                                              nullptr);
    });
    // Taken before the call, so the time spent in the call and in `tell` counts against the limit
    // too.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto called = call(bus, kPortalName, kPortalPath, iface, method, args(token), G_VARIANT_TYPE("(o)"));
    std::unique_lock lock(answer.mu);
    auto answered = [&] { return answer.code.has_value(); };
    bool got = false;
    if (called && user && user->tell) {
      got = answer.cv.wait_for(lock, user->after, answered);
      if (!got) {
        // The callback runs without the lock, so that on_response can store an answer meanwhile.
        // Such an answer is not lost: wait_until tests the predicate before it sleeps.
        lock.unlock();
        user->tell();
        lock.lock();
      }
    }
    if (called && !got) got = answer.cv.wait_until(lock, deadline, answered);
    lock.unlock();
    // On the loop's own thread: no callback with `answer` can come after that.
    on_loop([&] { g_dbus_connection_signal_unsubscribe(bus, id); });
    std::lock_guard done(answer.mu);
    if (!called) return fail(called.error());
    // The outer error names the method and the inner one carries the kind. Requests without a
    // `user` fall through to the plain timeout below, so a slow desktop is not mistaken for an
    // absent user.
    if (!got && user) return fail(Error(std::string(method), user_answer(kUnanswered)));
    if (!got) return fail("{}: no answer from the desktop", method);
    if (*answer.code == 1) return fail(Error(std::string(method), user_answer(kDeclined)));
    if (*answer.code != 0) return fail("{}: the desktop refused", method);
    // Takes a second reference, because the destructor of `answer` drops the first one on return.
    return VariantRef(g_variant_ref(answer.results));
  }

  // Builds the options of a request. `token` must be the one request() passed in: with another
  // handle_token the Response would come on a path nobody listens to. The values in `more` are
  // floating and are taken over by the builder.
  GVariant* options(const std::string& token, std::initializer_list<std::pair<const char*, GVariant*>> more) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    for (const auto& [key, value] : more) g_variant_builder_add(&b, "{sv}", key, value);
    return g_variant_builder_end(&b);
  }

  // Sends without waiting and without a callback, so a failure is not reported. Input events keep
  // their order because they go out on the same connection; flush_input() relies on that.
  void send(const char* method, GVariant* args) {
    g_dbus_connection_call(bus, kPortalName, kPortalPath, kRemoteDesktop, method, args, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  // A failure is only logged, so that a file that cannot be removed does not stop the session from
  // starting.
  static void forget(const RestoreTokenFile& tokens) {
    if (auto dropped = tokens.drop(); !dropped) {
      logger()->warn("cannot forget the desktop's restore token: {}", dropped.error().to_string());
    }
  }

  // Input for priming the devices: one key pressed and released, and a pointer motion of 0, 0 that
  // leaves the pointer in place. It uses send() directly, since key_code() would itself wait for
  // the priming.
  void taps() {
    const char* s = session_handle.c_str();
    send("NotifyKeyboardKeycode", g_variant_new("(o@a{sv}iu)", s, empty_options(), 42, 1u));
    send("NotifyKeyboardKeycode", g_variant_new("(o@a{sv}iu)", s, empty_options(), 42, 0u));
    send("NotifyPointerMotion", g_variant_new("(o@a{sv}dd)", s, empty_options(), 0.0, 0.0));
  }

  // The subscription goes first, because a Closed signal of the old session would mark this Impl
  // closed although start() may go on with a second session. Both fields are reset, so calling it
  // again does nothing, as when the destructor follows a failed retry. The result of Close is
  // ignored and the wait for it is limited to 2 seconds.
  void close_session() {
    if (closed_id) g_dbus_connection_signal_unsubscribe(bus, closed_id);
    closed_id = 0;
    if (!session_handle.empty()) {
      g_dbus_connection_call_sync(bus, kPortalName, session_handle.c_str(), kSession, "Close",
                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    }
    session_handle.clear();
  }

  // The portal's RemoteDesktop version; 1 when it does not say.
  std::uint32_t remote_desktop_version() {
    auto r = call(bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", kRemoteDesktop, "version"), G_VARIANT_TYPE("(v)"));
    if (!r) {
      logger()->info("the desktop portal does not say its RemoteDesktop version: {}", r.error().to_string());
      return 1;
    }
    GVariant* v = nullptr;
    g_variant_get(r->v, "(v)", &v);
    // A version of another type counts as 1, which makes start() leave restore tokens alone.
    const std::uint32_t version = g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(v) : 1;
    g_variant_unref(v);
    return version;
  }

  // A new portal session with its devices and monitor chosen, not started yet. With `persist`
  // the desktop is asked for a restore token, and `token` restores an earlier session.
  Status prepare(bool persist, const std::optional<std::string>& token) {
    // These requests pass no UserWait, so a timeout in them is a plain error and not an unanswered
    // dialog.
    const auto quick = std::chrono::milliseconds(kCallLimitMs);
    auto created = request(kRemoteDesktop, "CreateSession", [&](const std::string& t) {
      // request() has already raised next_token when it calls this, so the value equals `t`: both
      // are "tervalon1" for the first request.
      const std::string handle_token = fmt::format("tervalon{}", next_token);
      return g_variant_new("(@a{sv})",
                           options(t, {{"session_handle_token", g_variant_new_string(handle_token.c_str())}}));
    }, quick);
    if (!created) return fail(created.error());
    const gchar* handle = nullptr;
    // "&s" points into created->v without copying; the assignment below makes the copy that lasts.
    if (!g_variant_lookup(created->v, "session_handle", "&s", &handle)) {
      return fail("the portal gave no session");
    }
    session_handle = handle;
    on_loop([&] {
      closed_id = g_dbus_connection_signal_subscribe(bus, kPortalName, kSession, "Closed",
                                                     session_handle.c_str(), nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, on_closed, this, nullptr);
    });

    // Points into session_handle, which must not change until the last request here has been
    // built.
    const char* s = session_handle.c_str();
    auto devices_chosen = request(kRemoteDesktop, "SelectDevices", [&](const std::string& t) {
      // Three cases: no persistence asks for the devices alone, persistence without a token also
      // sends persist_mode, and with a token restore_token is added to both.
      if (!persist) {
        return g_variant_new("(o@a{sv})", s, options(t, {{"types", g_variant_new_uint32(kKeyboard | kPointer)}}));
      }
      if (!token) {
        return g_variant_new("(o@a{sv})", s,
                             options(t, {{"types", g_variant_new_uint32(kKeyboard | kPointer)},
                                         {"persist_mode", g_variant_new_uint32(kPersistUntilRevoked)}}));
      }
      return g_variant_new("(o@a{sv})", s,
                           options(t, {{"types", g_variant_new_uint32(kKeyboard | kPointer)},
                                       {"persist_mode", g_variant_new_uint32(kPersistUntilRevoked)},
                                       {"restore_token", g_variant_new_string(token->c_str())}}));
    }, quick);
    if (!devices_chosen) return fail(devices_chosen.error());
    auto sources = request(kScreenCast, "SelectSources", [&](const std::string& t) {
      return g_variant_new("(o@a{sv})", s,
                           options(t, {{"types", g_variant_new_uint32(kMonitor)},
                                       {"multiple", g_variant_new_boolean(FALSE)},
                                       {"cursor_mode", g_variant_new_uint32(kCursorEmbedded)}}));
    }, quick);
    if (!sources) return fail(sources.error());
    return {};
  }

  // Fills a fresh Impl and is meant to run once. It may return at any step without undoing the
  // earlier ones, since open() then destroys the Impl.
  Status start(const PortalOptions& o) {
    auto c = connect_session_bus();
    if (!c) return fail(c.error());
    bus = *c;
    const gchar* unique = g_dbus_connection_get_unique_name(bus);
    if (!unique) return fail("no name on the session bus");
    // Request paths use the unique name without its colon and with underscores for dots: ":1.42"
    // becomes "1_42".
    sender = std::string(unique + 1);
    std::ranges::replace(sender, '.', '_');

    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    // The thread must run before the first request(), whose on_loop() calls wait for it. Pushing
    // the context as the thread's default is what makes signals subscribed there arrive there.
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "tervalon-portal");
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });

    // Only a desktop that can restore sessions is asked to (GNOME 43's cannot).
    const std::uint32_t version = remote_desktop_version();
    logger()->debug("the desktop portal's RemoteDesktop is version {}", version);
    // Null when no file was configured or the portal is too old; nothing below then reads, writes
    // or removes a token. It points into `o`.
    const RestoreTokenFile* tokens = o.tokens && version >= kRestoringVersion ? &*o.tokens : nullptr;
    std::optional<std::string> token = tokens ? tokens->read() : std::nullopt;
    auto prepared = prepare(tokens != nullptr, token);
    // A second try makes sense only if a token was sent, as it is the one thing that changes. Any
    // failure of the preparation counts as a refusal here, a timeout included.
    if (!prepared && token) {
      logger()->info("the desktop refused the kept restore token ({}); its user is asked again",
                     prepared.error().to_string());
      forget(*tokens);
      // The first try may have got as far as a session; it is closed before prepare() overwrites
      // its handle and subscription.
      close_session();
      token.reset();
      prepared = prepare(true, token);
    }
    if (!prepared) return fail(prepared.error());

    // With a token the user is announced only after 2 seconds without an answer, so a quick
    // restore stays silent. Without one the wait is 0 and `asking` is called unless the answer is
    // already there.
    const UserWait user{o.asking, token ? std::chrono::milliseconds(kRestoreGrace) : std::chrono::milliseconds(0)};
    auto started = request(kRemoteDesktop, "Start", [&](const std::string& t) {
      return g_variant_new("(os@a{sv})", session_handle.c_str(), "", options(t, {}));
    }, o.answer_limit, &user);
    // A token is good for one start: the next one is the desktop's new token, if it gave one.
    if (tokens) {
      const gchar* fresh = nullptr;
      if (started && g_variant_lookup(started->v, "restore_token", "&s", &fresh) && *fresh) {
        if (auto kept = tokens->write(fresh); !kept) {
          logger()->warn("cannot keep the desktop's restore token: {}", kept.error().to_string());
        }
      } else {
        forget(*tokens);
      }
    }
    if (!started) return fail(started.error());
    // Leaves `devices` at 0 if the key is missing, which ends in the warning about input below.
    g_variant_lookup(started->v, "devices", "u", &devices);
    GVariant* list = g_variant_lookup_value(started->v, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (!list) return fail("the portal started no stream");
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      guint32 node = 0;
      GVariant* props = nullptr;
      g_variant_get_child(list, i, "(u@a{sv})", &node, &props);
      // The lookups leave these at 0 when the portal gives no position or size.
      gint32 x = 0, y = 0, w = 0, h = 0;
      g_variant_lookup(props, "position", "(ii)", &x, &y);
      g_variant_lookup(props, "size", "(ii)", &w, &h);
      g_variant_unref(props);
      Stream st;
      // The name is made up from the stream's index, "Portal-0" for the first, and the id is
      // derived from it.
      st.monitor.connector = fmt::format("Portal-{}", i);
      st.monitor.id = connector_id(st.monitor.connector);
      st.monitor.x = x;
      st.monitor.y = y;
      // Clamped before the cast, as -1 would otherwise become 4294967295.
      st.monitor.width = std::uint32_t(std::max(w, 0));
      st.monitor.height = std::uint32_t(std::max(h, 0));
      st.monitor.primary = i == 0;
      st.node_id = node;
      streams.push_back(std::move(st));
    }
    g_variant_unref(list);
    if (streams.empty()) return fail("the portal started no stream");
    // Both bits are needed: a mask of 1 gives 1 & 3 = 1, not 3. The session still opens, for
    // viewing only, and has_input() reports it.
    if ((devices & (kKeyboard | kPointer)) != (kKeyboard | kPointer)) {
      logger()->warn("the desktop gave no remote keyboard and pointer: input is not possible");
    } else {
      priming.prime([this] { taps(); });
    }
    return {};
  }
};

PortalSession::PortalSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PortalSession::~PortalSession() = default;

// Blocks until the portal has answered or a limit has passed, which can include the user's time at
// the dialog. On failure `impl` goes out of scope and its destructor closes what was opened.
Result<std::shared_ptr<PortalSession>> PortalSession::open(PortalOptions options) {
  auto impl = std::make_unique<Impl>();
  if (auto ok = impl->start(options); !ok) {
    return fail(ok.error().context("cannot start a remote desktop session through the desktop portal"));
  }
  logger()->info("desktop portal session {} with {} stream(s)", impl->session_handle, impl->streams.size());
  return std::shared_ptr<PortalSession>(new PortalSession(std::move(impl)));
}

namespace {

// One start of the shared session, which later callers join while it waits for the user.
struct SharedStart {
  std::vector<std::function<void()>> asking;  // told once the desktop may show its dialog
  // Set once the callbacks have been told. A caller who joins later is told directly, since the
  // list is not read again.
  bool dialog = false;
  // Engaged when the start has ended, well or badly. Waiters hold their own pointer to this
  // struct, so they can read it after `starting` is reset.
  std::optional<Result<std::shared_ptr<PortalSession>>> result;
};

// `mu` guards the other members. `current` is weak, so this state does not keep a session open
// once its last user lets go.
struct SharedState {
  std::mutex mu;
  std::condition_variable finished;
  std::weak_ptr<PortalSession> current;
  std::shared_ptr<SharedStart> starting;
  std::optional<RestoreTokenFile> tokens;
};

SharedState& shared_state() {
  static SharedState state;
  return state;
}

}  // namespace

// Applies to starts that begin later; one under way works with the copy it was given.
void PortalSession::keep_restore_tokens(std::filesystem::path file) {
  auto& st = shared_state();
  std::lock_guard lock(st.mu);
  st.tokens.emplace(std::move(file));
}

// Returns the live session, joins a start under way or begins one. A joined start shares its
// failure as well: one refusal answers the callers waiting on it, while a later call starts again.
Result<std::shared_ptr<PortalSession>> PortalSession::shared(std::function<void()> asking) {
  auto& st = shared_state();
  std::unique_lock lock(st.mu);
  if (auto s = st.current.lock(); s && s->usable()) return s;
  if (auto start = st.starting) {
    // Another caller's start is under way: its dialog is this caller's as well.
    if (asking && start->dialog) {
      // The callback runs unlocked, so it may take its time or call back into here. If the start
      // ends meanwhile, the wait below sees the result at once.
      lock.unlock();
      asking();
      lock.lock();
    } else if (asking) {
      start->asking.push_back(std::move(asking));
    }
    st.finished.wait(lock, [&] { return start->result.has_value(); });
    return *start->result;
  }
  auto start = std::make_shared<SharedStart>();
  if (asking) start->asking.push_back(std::move(asking));
  st.starting = start;
  PortalOptions options;
  options.tokens = st.tokens;
  // Called from within open(), on the thread of the caller that began the start, so `mu` must be
  // free by then.
  options.asking = [start] {
    logger()->info("the desktop may ask its user to allow the remote desktop session");
    auto& st = shared_state();
    std::vector<std::function<void()>> tell;
    {
      std::lock_guard lock(st.mu);
      // Setting the flag and taking the list under one lock means a joining caller is either in
      // the list or sees `dialog`, and so is told once.
      start->dialog = true;
      tell = std::move(start->asking);
      start->asking.clear();
    }
    for (auto& f : tell) f();
  };
  // Released for the whole start, which may wait for the user; holding it would block joining
  // callers and deadlock `asking`.
  lock.unlock();
  auto s = open(std::move(options));
  lock.lock();
  if (s) st.current = *s;
  // Session, result and `starting` change under one lock, so a new caller finds either the running
  // start or its outcome.
  start->result = s;
  st.starting.reset();
  st.finished.notify_all();
  return s;
}

// Goes by kind and not by text, so the method name and context wrapped around the error do not
// matter. Pass it the error of open() or shared(): consent() replaces that with a sentence of its
// own.
PortalSession::Refusal PortalSession::refusal(const Error& error) {
  if (error.has_kind(kDeclined)) return Refusal::Declined;
  if (error.has_kind(kUnanswered)) return Refusal::Unanswered;
  return Refusal::None;
}

const std::vector<Stream>& PortalSession::streams() const { return impl_->streams; }

// Checks two ways to lose a session: the portal closed it, or the bus connection itself is gone.
// The lock is needed because on_closed writes from the loop thread.
bool PortalSession::usable() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->closed && !g_dbus_connection_is_closed(impl_->bus);
}

bool PortalSession::has_input() const {
  return (impl_->devices & (kKeyboard | kPointer)) == (kKeyboard | kPointer);
}

// Like the other input methods, it goes through the priming first and reports no failure. The
// position belongs to the given stream, which the portal finds by its node id.
void PortalSession::pointer_absolute(const Stream& stream, double x, double y) {
  impl_->priming.wait([this] { impl_->taps(); });
  impl_->send("NotifyPointerMotionAbsolute", g_variant_new("(o@a{sv}udd)", impl_->session_handle.c_str(),
                                                           empty_options(), stream.node_id, x, y));
}

void PortalSession::pointer_button(std::int32_t evdev_button, bool pressed) {
  impl_->priming.wait([this] { impl_->taps(); });
  impl_->send("NotifyPointerButton", g_variant_new("(o@a{sv}iu)", impl_->session_handle.c_str(),
                                                   empty_options(), evdev_button, pressed ? 1u : 0u));
}

// The signature is "ui" here, unsigned axis before signed steps, and "iu" in the button and key
// calls. g_variant_new cannot check its arguments, so the types must match the string exactly.
void PortalSession::pointer_axis_discrete(std::uint32_t axis, std::int32_t steps) {
  impl_->priming.wait([this] { impl_->taps(); });
  impl_->send("NotifyPointerAxisDiscrete", g_variant_new("(o@a{sv}ui)", impl_->session_handle.c_str(),
                                                         empty_options(), axis, steps));
}

// The portal takes the code as a signed integer, hence the cast.
void PortalSession::key_code(std::uint32_t evdev_code, bool pressed) {
  impl_->priming.wait([this] { impl_->taps(); });
  impl_->send("NotifyKeyboardKeycode", g_variant_new("(o@a{sv}iu)", impl_->session_handle.c_str(),
                                                     empty_options(), std::int32_t(evdev_code), pressed ? 1u : 0u));
}

void PortalSession::key_sym(std::uint32_t keysym, bool pressed) {
  impl_->priming.wait([this] { impl_->taps(); });
  impl_->send("NotifyKeyboardKeysym", g_variant_new("(o@a{sv}iu)", impl_->session_handle.c_str(),
                                                    empty_options(), std::int32_t(keysym), pressed ? 1u : 0u));
}

// Blocks until the portal has answered a Ping; the input calls themselves get no reply to wait
// for.
Status PortalSession::flush_input() {
  // The portal answers in order: a call that is answered comes after all input sent before it.
  auto r = call(impl_->bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Peer", "Ping", nullptr);
  if (!r) return fail(r.error());
  return {};
}

LayoutKeys* PortalSession::layout() { return impl_->priming.layout(); }

// The caller owns the returned descriptor and must close it.
Result<int> PortalSession::pipewire_fd() {
  GUnixFDList* fds = nullptr;
  GErrorText e;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      impl_->bus, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(o@a{sv})", impl_->session_handle.c_str(), empty_options()), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &fds, nullptr, &e.error);
  if (!r) return fail("OpenPipeWireRemote: {}", e.text());
  // The reply holds an index into the descriptor list, not a descriptor. g_unix_fd_list_get
  // duplicates the entry, so it stays open when the list is released.
  gint32 index = 0;
  g_variant_get(r, "(h)", &index);
  g_variant_unref(r);
  const int fd = g_unix_fd_list_get(fds, index, nullptr);
  g_object_unref(fds);
  if (fd < 0) return fail("OpenPipeWireRemote gave no file descriptor");
  return fd;
}

// Picks the session by the system's layer. The portal is opened without an `asking` callback, so a
// caller who wants to announce the dialog calls desktop_consent() first.
Result<std::shared_ptr<DesktopSession>> desktop_session() {
  switch (system_layer()) {
    case Layer::Mutter: {
      auto s = MutterSession::shared();
      if (!s) return fail(s.error());
      return std::shared_ptr<DesktopSession>(std::move(*s));
    }
    case Layer::Portal: {
      auto s = PortalSession::shared();
      if (!s) return fail(s.error());
      return std::shared_ptr<DesktopSession>(std::move(*s));
    }
    case Layer::X11: break;
  }
  return fail("not a Wayland session with a remote desktop API");
}

// Logs the full error, then gives a short sentence for the two outcomes that depend on the user;
// other errors pass through unchanged.
Result<std::shared_ptr<PortalSession>> PortalSession::consent(std::function<void()> asking) {
  auto s = shared(std::move(asking));
  if (s) return s;
  logger()->warn("{}", s.error().to_string());
  switch (refusal(s.error())) {
    case Refusal::Declined: return fail("it was refused in the desktop's dialog");
    case Refusal::Unanswered: return fail("the desktop's dialog was not answered in time");
    case Refusal::None: break;
  }
  return fail(s.error());
}

// Outside the portal layer it succeeds with a null pointer, so callers must test the pointer as
// well as the result.
Result<std::shared_ptr<DesktopSession>> desktop_consent(std::function<void()> asking) {
  if (system_layer() != Layer::Portal) return std::shared_ptr<DesktopSession>();
  auto s = PortalSession::consent(std::move(asking));
  if (!s) return fail(s.error());
  return std::shared_ptr<DesktopSession>(std::move(*s));
}

// ---- the restore token's file ----

std::optional<std::string> RestoreTokenFile::read() const {
  auto text = private_files::read(path_, /*follow_links=*/false);
  if (!text) {
    logger()->warn("the desktop's restore token is not used: {}", text.error().text);
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  std::string token = std::move(**text);
  // Removes the newline that write() adds. Only one goes: a file ending in "\r\n" keeps the "\r"
  // and is rejected below.
  if (!token.empty() && token.back() == '\n') token.pop_back();
  // Accepts 1 to 512 printable ASCII characters without spaces. Bytes from 0x80 up fail whether
  // char is signed or not: negative values fail the first test, large ones the second.
  const bool fit = !token.empty() && token.size() <= kMaxTokenBytes &&
                   std::ranges::all_of(token, [](char c) { return c > ' ' && c < 0x7f; });
  if (!fit) {
    logger()->warn("{} holds no restore token; it is not used", path_.string());
    return std::nullopt;
  }
  return token;
}

Status RestoreTokenFile::write(std::string_view token) const {
  // A bare file name has an empty parent path and no folder to make.
  if (!path_.parent_path().empty()) {
    if (auto made = private_files::make_folders(path_.parent_path()); !made) return fail(made.error().text);
  }
  if (auto done = private_files::replace_file(path_, std::string(token) + "\n"); !done) {
    return fail(done.error().text);
  }
  return {};
}

// A file that is already gone counts as removed. start() can drop twice, after a refused token and
// again when Start brings no new one.
Status RestoreTokenFile::drop() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return fail("cannot remove {}: {}", path_.string(), os_error_text(errno));
  }
  return {};
}

}  // namespace tervalon::wayland
