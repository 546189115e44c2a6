/*
 * Builds the private desktop the Wayland tests run against, and the test window they look at and
 * type into. Launching points the process environment at a fresh folder, then starts bus,
 * PipeWire, session manager and compositor in that order, each wait polling for what the next step
 * relies on. The children sit in one vector whose order carries meaning: lookups go by position,
 * and teardown runs from the back. A test window is a separate process on two pipes: commands go
 * in, and lines of JSON come out through a buffer that the waiting calls consume.
 */
#include "headless_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#ifndef TERVALON_WAYLAND_TEST_WINDOW
#error "TERVALON_WAYLAND_TEST_WINDOW names the test window script"
#endif

namespace tervalon::wayland::testing {

using tervalon::testing::ChildProcess;
using namespace std::chrono_literals;

namespace {

// One deadline made from this covers PipeWire, WirePlumber and mutter together; the bus and the
// portal each get a limit of their own.
constexpr auto kStartLimit = 60s;

// Reads what a child writes to `fd` until a line is complete, within the limit.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  // Gives the first line without its newline and drops whatever was read after it. Output that
  // ends before a newline counts as no line at all.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.find('\n') == std::string::npos) {
    // Worked out anew on each pass, so a signal or a line arriving in pieces cannot stretch the
    // total wait. Less than a millisecond left rounds down to zero and ends it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out.substr(0, out.find('\n'));
}

// Asks the bus itself, which does not start the service. A failed call or one that takes over five
// seconds reads as "not owned", so the polling callers simply try again.
bool name_owned(GDBusConnection* c, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// Whether PipeWire lists a client of process `pid`; none while it takes no connections. The session
// manager, which links every stream, is in only once it is connected.
std::optional<bool> pipewire_has_client_of(pid_t pid) {
  // Makes one complete connection per call: connect, collect the announced clients, disconnect.
  // Nothing is kept between calls, so callers can poll it while PipeWire is still starting.
  pw_init(nullptr, nullptr);
  struct Query {
    pw_main_loop* loop = nullptr;
    pid_t pid = 0;
    bool found = false;
    int sync = 0;
  } q;
  q.pid = pid;
  q.loop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(q.loop), nullptr, 0);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (core) {
    // The listener keeps a pointer to this table instead of copying it, hence static storage. The
    // callbacks capture nothing and reach the query through the data pointer.
    static const pw_registry_events registry_events = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = [](void* data, std::uint32_t, std::uint32_t, const char* type, std::uint32_t,
                    const spa_dict* props) {
        auto* q = static_cast<Query*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Client) != 0 || !props) return;
        const char* client_pid = spa_dict_lookup(props, PW_KEY_SEC_PID);
        // The pid is the one PipeWire recorded for the connection's peer, given as text. A caller
        // that passes 0 is after the connection result alone, not a match.
        if (client_pid && std::atoi(client_pid) == q->pid) q->found = true;
      };
      return e;
    }();
    static const pw_core_events core_events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.done = [](void* data, std::uint32_t id, int seq) {
        auto* q = static_cast<Query*>(data);
        // Compares the sequence number so that only the answer to this query's own round trip ends
        // the loop.
        if (id == PW_ID_CORE && seq == q->sync) pw_main_loop_quit(q->loop);
      };
      // Without this, a connection lost midway would leave the loop running for ever, as the
      // awaited answer would not come.
      e.error = [](void* data, std::uint32_t id, int, int, const char*) {
        if (id == PW_ID_CORE) pw_main_loop_quit(static_cast<Query*>(data)->loop);
      };
      return e;
    }();
    spa_hook core_listener{}, registry_listener{};
    pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry, &registry_listener, &registry_events, &q);
    pw_core_add_listener(core, &core_listener, &core_events, &q);
    // Every global is announced before the answer to this round trip.
    q.sync = pw_core_sync(core, PW_ID_CORE, 0);
    // Callbacks run only inside this call, so the sync number stored above is in place before an
    // answer can be compared with it.
    pw_main_loop_run(q.loop);
    spa_hook_remove(&registry_listener);
    spa_hook_remove(&core_listener);
    // Taken down from the inside out: registry proxy, core, context, then the loop they all run
    // on.
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    pw_core_disconnect(core);
  }
  if (context) pw_context_destroy(context);
  pw_main_loop_destroy(q.loop);
  // The core is already disconnected here; its pointer serves only to tell whether a connection
  // was made.
  if (!core) return std::nullopt;
  return q.found;
}

// Keeps failure messages short: of a 2500-byte log, the last 2000 bytes from offset 500. A file
// that cannot be opened gives an empty string.
std::string tail_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

}  // namespace

// When launching fails, the half-built object is destroyed on return, which stops the children
// started so far and removes the folder.
Result<std::unique_ptr<HeadlessSession>> HeadlessSession::start(int width, int height,
                                                                SessionOptions options) {
  std::unique_ptr<HeadlessSession> s(new HeadlessSession());
  if (auto ok = s->launch(width, height, options); !ok) return fail(ok.error());
  return s;
}

Status HeadlessSession::launch(int width, int height, SessionOptions options) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tervalon-wayland-XXXXXX";
  // mkdtemp replaces the X's in the string itself, so the folder's real name is known only
  // afterwards. root_ stays empty until then, which tells the destructor there is nothing to
  // remove.
  if (!mkdtemp(templ.data())) return fail("mkdtemp: {}", std::strerror(errno));
  root_ = templ;
  runtime_dir_ = root_ / "run";
  std::filesystem::create_directory(runtime_dir_);
  // The runtime folder is meant to be its owner's alone; this replaces whatever mode the umask
  // left.
  std::filesystem::permissions(runtime_dir_, std::filesystem::perms::owner_all);
  std::filesystem::create_directory(root_ / "home");
  wayland_display_ = "wayland-tervalon";

  // What the layers under test and every program started here read.
  ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  try {
    int fds[2];
    // Close-on-exec keeps both ends out of the other programs started here; the daemon gets the
    // write end as descriptor 3 through the explicit mapping below.
    if (pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
    const std::string address = "unix:path=" + (runtime_dir_ / "bus").string();
    children_.push_back(ChildProcess::start(
        {"dbus-daemon", "--session", "--nofork", "--print-address=3", "--address=" + address},
        {.fds = {{3, fds[1]}}, .output = root_ / "bus.log"}));
    ::close(fds[1]);
    // The daemon prints its address once it listens, so this line doubles as the wait for the bus.
    // With the parent's write end closed, a daemon that dies ends the read early instead of using
    // up the limit.
    auto printed = read_line(fds[0], kStartLimit);
    ::close(fds[0]);
    if (!printed) return fail("dbus-daemon did not report its address: {}", tail_of(root_ / "bus.log"));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", printed->c_str(), 1);

    children_.push_back(ChildProcess::start({"pipewire"}, {.output = runtime_dir_ / "pipewire.log"}));
  } catch (const std::system_error& e) {
    return fail("cannot start the headless session: {}", e.what());
  }
  // WirePlumber gives up at once when PipeWire is not there yet, and without it no stream is
  // ever linked.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Any answer, even "no such client", means PipeWire accepts connections. PipeWire is the last
  // child at this point, so back() is the process to watch.
  while (!pipewire_has_client_of(0).has_value()) {
    if (!children_.back().running() || std::chrono::steady_clock::now() >= deadline) {
      return fail("PipeWire did not come up: {}", tail_of(runtime_dir_ / "pipewire.log"));
    }
    std::this_thread::sleep_for(20ms);
  }
  try {
    if (options.session_manager) {
      children_.push_back(
          ChildProcess::start({"wireplumber"}, {.output = runtime_dir_ / "wireplumber.log"}));
    }
    // Must stay the last child started here: the lookups below take mutter from the back and
    // WirePlumber from just before it.
    children_.push_back(ChildProcess::start(
        {"mutter", "--headless", "--wayland", "--no-x11", "--wayland-display", wayland_display_,
         "--virtual-monitor", std::to_string(width) + "x" + std::to_string(height)},
        {.output = mutter_log()}));
  } catch (const std::system_error& e) {
    return fail("cannot start the headless session: {}", e.what());
  }
  // With a session manager the children are bus, PipeWire, WirePlumber, mutter, so size 4 gives
  // index 2. These point into the vector, so no child may be added while they are in use.
  ChildProcess* wireplumber = options.session_manager ? &children_[children_.size() - 2] : nullptr;
  ChildProcess& mutter = children_.back();

  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus) return fail("cannot connect to the session's bus");
  // Without a session manager the linker counts as ready from the start, which also keeps the null
  // pointer from being used in the loop.
  bool linker = !wireplumber, desktop = false;
  while (std::chrono::steady_clock::now() < deadline && (!wireplumber || wireplumber->running()) &&
         mutter.running()) {
    linker = linker || pipewire_has_client_of(wireplumber->pid()).value_or(false);
    // The socket can exist before mutter offers its remote-desktop and screen-cast services, so
    // all three are required. Once true, a flag stays true and its check is not repeated.
    desktop = desktop || (std::filesystem::exists(runtime_dir_ / wayland_display_) &&
                          name_owned(bus, "org.gnome.Mutter.RemoteDesktop") &&
                          name_owned(bus, "org.gnome.Mutter.ScreenCast"));
    if (linker && desktop) break;
    std::this_thread::sleep_for(20ms);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  // The loop also ends early when either process exits; the flag still false picks whose log is
  // shown.
  if (!linker) return fail("WirePlumber did not come up: {}", tail_of(runtime_dir_ / "wireplumber.log"));
  if (!desktop) return fail("mutter did not come up: {}", tail_of(mutter_log()));
  ::setenv("WAYLAND_DISPLAY", wayland_display_.c_str(), 1);
  return {};
}

// Needs a launched session, since the programs find the bus and the display through the
// environment. They join the children after mutter, so they are stopped before it and are counted
// by desktop_pids() from then on.
Status HeadlessSession::start_portal() {
  if (portal_) return {};
  portal_ = true;
  try {
    for (const char* program : {"/usr/libexec/xdg-permission-store", "/usr/libexec/xdg-desktop-portal-gnome",
                                "/usr/libexec/xdg-desktop-portal"}) {
      // The log takes the program's file name, for example xdg-desktop-portal-gnome.log, and the
      // portal tests open the logs by these names.
      const auto name = std::filesystem::path(program).filename().string();
      children_.push_back(ChildProcess::start({program}, {.output = runtime_dir_ / (name + ".log")}));
    }
  } catch (const std::system_error& e) {
    return fail("cannot start the desktop portal: {}", e.what());
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return fail("cannot connect to the session's bus");
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    // Both names are needed: the first is what applications call, the second is GNOME's backend,
    // which shows the dialogs.
    ready = name_owned(bus, "org.freedesktop.portal.Desktop") &&
            name_owned(bus, "org.freedesktop.impl.portal.desktop.gnome");
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  // g_bus_get_sync hands out a connection shared by the whole process, so only the reference is
  // dropped; launch() closes its connection because it opened a private one.
  g_object_unref(bus);
  if (!ready) return fail("the desktop portal did not come up: {}", tail_of(runtime_dir_ / "xdg-desktop-portal.log"));
  return {};
}

std::vector<pid_t> HeadlessSession::desktop_pids() {
  std::vector<pid_t> out;
  // The bus is the first child; the rest make the desktop.
  for (std::size_t i = 1; i < children_.size(); ++i) out.push_back(children_[i].pid());
  return out;
}

// Also runs after a failed launch, with fewer children or none. Going from the back stops clients
// before the compositor and PipeWire, and the bus last.
HeadlessSession::~HeadlessSession() {
  while (!children_.empty()) {
    children_.back().stop(5s);
    children_.pop_back();
  }
  std::error_code ignored;
  // TERVALON_WAYLAND_KEEP=1 keeps the session's logs for a look afterwards.
  const char* keep = std::getenv("TERVALON_WAYLAND_KEEP");
  if (!root_.empty() && !(keep && std::string_view(keep) == "1")) std::filesystem::remove_all(root_, ignored);
}

// If the start throws, the static stays uninitialised and the next call tries again. Once started,
// the session lives until the program exits.
HeadlessSession& shared_session() {
  static std::unique_ptr<HeadlessSession> session = [] {
    auto s = HeadlessSession::start(640, 480);
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::move(*s);
  }();
  return *session;
}

// ---- the test window ----

Result<std::unique_ptr<TestWindow>> TestWindow::open(std::uint32_t background,
                                                     std::uint32_t square, Rect at,
                                                     bool focused) {
  std::unique_ptr<TestWindow> w(new TestWindow());
  // Named from the window's side: it writes its reports to `out` and reads commands from `in`.
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    return fail("pipe: {}", std::strerror(errno));
  }
  try {
    // Colours are padded to six hex digits, so 0x0000ff is passed as "0000ff".
    w->process_ = ChildProcess::start(
        {"env", "GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "/usr/bin/python3",
         TERVALON_WAYLAND_TEST_WINDOW, fmt::format("{:06x}", background),
         fmt::format("{:06x}", square), std::to_string(at.x), std::to_string(at.y),
         std::to_string(at.width), std::to_string(at.height)},
        {.fds = {{0, in[0]}, {1, out[1]}}});
  } catch (const std::system_error& e) {
    return fail("cannot start the test window: {}", e.what());
  }
  ::close(out[1]);
  ::close(in[0]);
  // From here the object owns the parent's ends, and its destructor closes them on the failures
  // below.
  w->out_ = out[0];
  w->in_ = in[1];
  auto ready = w->wait_for("\"ready\"");
  if (!ready) return fail("the test window did not show");
  // The ready line has been consumed by now, so it is searched itself first; only if it lacks the
  // focus does a later line have to report it.
  if (focused && ready->find("\"focused\": true") == std::string::npos &&
      !w->wait_for("\"focused\": true")) {
    return fail("the test window did not get the keyboard focus");
  }
  return w;
}

TestWindow::~TestWindow() {
  // Closing the input first gives the script an end of file before it is stopped. Its output stays
  // open until the process has ended, so a late report does not hit a closed pipe.
  if (in_ >= 0) ::close(in_);
  process_.stop(5s);
  if (out_ >= 0) ::close(out_);
}

// True means that bytes arrived, not that a line is complete. False covers a timeout, an
// interrupted wait and the end of output; ended_ tells the last apart.
bool TestWindow::read_some(std::chrono::milliseconds limit) {
  if (ended_) return false;
  pollfd p{out_, POLLIN, 0};
  // A negative timeout would make poll wait without limit, so it is raised to zero.
  int ready = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(limit.count(), 0)));
  if (ready <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  // "a\nb" yields the line "a" and leaves "b" in the buffer until its newline arrives.
  for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
    lines_.push_back(buffer_.substr(0, nl));
    buffer_.erase(0, nl + 1);
  }
  return true;
}

std::optional<std::string> TestWindow::wait_for(const std::string& needle,
                                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Lines already held are searched before the clock is looked at, so even a zero limit finds
    // them. Those after the match stay for the next call.
    while (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.erase(lines_.begin());
      if (line.find(needle) != std::string::npos) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ended_) return std::nullopt;
    read_some(left);
  }
}

std::vector<std::string> TestWindow::take_lines() {
  // Drains what is ready without waiting; an unfinished line stays in the buffer.
  while (read_some(0ms)) {
  }
  return std::exchange(lines_, {});
}

// Waiting for the answer drops the reports that came before it, so a test that needs those must
// take them first.
Status TestWindow::command(const std::string& line) {
  std::string l = line + "\n";
  if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
    return fail("the test window does not take commands");
  }
  if (!wait_for("\"done\"")) return fail("the test window did not answer \"{}\"", line);
  return {};
}

std::string field(const std::string& line, const std::string& name) {
  // Matches the exact spacing of json.dumps, one space after the colon, and takes the first
  // occurrence in the line.
  const std::string key = "\"" + name + "\": ";
  auto at = line.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  // Numbers and booleans run to the next comma or brace: in {"y": 120, "x": 5}, the field y gives
  // "120".
  if (line[at] != '"') return line.substr(at, line.find_first_of(",}", at) - at);
  std::string out;
  for (std::size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      const char e = line[++i];
      if (e == 'u') {
        // \uXXXX (and surrogate pairs) from json.dumps: back to UTF-8.
        auto hex = [&](std::size_t k) { return std::stoul(line.substr(k, 4), nullptr, 16); };
        char32_t c = static_cast<char32_t>(hex(i + 1));
        // Leaves i on the last hex digit, as the loop's own increment steps past it.
        i += 4;
        if (c >= 0xd800 && c < 0xdc00 && line.compare(i + 1, 2, "\\u") == 0) {
          c = 0x10000 + ((c - 0xd800) << 10) + (static_cast<char32_t>(hex(i + 3)) - 0xdc00);
          i += 6;
        }
        // One to four bytes by size, six bits in each continuation byte: 0xe9 becomes 0xc3 0xa9.
        if (c < 0x80) {
          out += char(c);
        } else if (c < 0x800) {
          out += char(0xc0 | (c >> 6));
          out += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
          out += char(0xe0 | (c >> 12));
          out += char(0x80 | ((c >> 6) & 0x3f));
          out += char(0x80 | (c & 0x3f));
        } else {
          out += char(0xf0 | (c >> 18));
          out += char(0x80 | ((c >> 12) & 0x3f));
          out += char(0x80 | ((c >> 6) & 0x3f));
          out += char(0x80 | (c & 0x3f));
        }
      } else {
        // An escaped quote or backslash stands for itself; taking it here also keeps an escaped
        // quote from ending the loop.
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace tervalon::wayland::testing
