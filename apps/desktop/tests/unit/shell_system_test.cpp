/*
 * These tests drive the shell's system functions (permission probes, app info, permission requests
 * and revealing a path), partly by direct calls with replaced probes and launchers and partly
 * through the Dispatcher on a TestApp. Revealing a path is tested at three depths: with recorded
 * callbacks, with the real launcher and a stub script on PATH, and with a private D-Bus daemon and
 * a small Python file manager. Several tests change environment variables or the working folder,
 * which belong to the whole process, so each change is undone before the temporary folder behind
 * it goes away.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "application/dispatcher.h"
#include "application/setup.h"
#include "shell/system.h"
#include "shell_test_app.h"
#include "tervalon/testing/child_process.h"

namespace tervalon::desktop::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;

// Members are destroyed in reverse order: the dispatcher goes before the state and the app it was
// built from, and the configuration folder is removed last.
struct Fixture {
  TempDir tmp;
  TestApp app;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;

  Fixture() {
    SetupHooks hooks;
    // Any other name gets nullopt, so what is read through this hook does not depend on the
    // environment of the machine running the tests. The folder is copied into the lambda, which
    // therefore holds no reference to the fixture.
    hooks.env = [dir = tmp.path() / "cfg"](std::string_view name) -> std::optional<std::string> {
      if (name == "TERVALON_CONFIG_DIR") return dir.string();
      return std::nullopt;
    };
    hooks.bridge.computer_name = [] { return std::string("test-box"); };
    hooks.bridge.lan_addrs = [](std::uint16_t) {
      return std::vector<boost::asio::ip::udp::endpoint>{};
    };
    hooks.bridge.restart_rendezvous = [] {};
    // Never the real host: it would bind 0.0.0.0:21118 and open this machine's display.
    hooks.start_hosting = [](AppHandle&, std::shared_ptr<AppState>) -> Task<void> { co_return; };
    std::optional<Result<std::shared_ptr<AppState>>> out;
    // Setup runs on the app's main thread while this thread waits, so the references captured here
    // stay valid and out is filled when the call returns. The status checked here only tells that
    // the lambda ran; setup's own result is in out.
    EXPECT_TRUE(app.run_on_main_blocking([&] { out = setup(app, std::vector<std::string>{}, hooks); }));
    state = out->value();
    dispatcher = std::make_unique<Dispatcher>(app, state);
  }
  testing::CallResult call(std::string command, Json args) {
    return testing::call(*dispatcher, app, std::move(command), std::move(args));
  }
};

// Counts how often each probe ran and answers as told.
struct CountingProbes {
  // The field order matters to the tests, which write CountingProbes{false, true} for capture
  // refused and inject available.
  bool capture = false, inject = false;
  int capture_calls = 0, inject_calls = 0;
  // Both lambdas hold this object's address, so it must stay in place for as long as the returned
  // probes are used. That is also how the counts can be read from it afterwards.
  system::Probes probes() {
    return {[this] { ++capture_calls; return capture; }, [this] { ++inject_calls; return inject; }};
  }
};

TEST(ShellSystem, PermissionsAnswerTheProbesWithTheKeysInOrder) {
  for (auto [capture, inject, wayland, golden] :
       std::vector<std::tuple<bool, bool, bool, std::string>>{
           {false, false, false,
            R"({"required":true,"screenRecording":false,"accessibility":false,"session":"x11"})"},
           {true, false, false,
            R"({"required":true,"screenRecording":true,"accessibility":false,"session":"x11"})"},
           {true, true, false,
            R"({"required":true,"screenRecording":true,"accessibility":true,"session":"x11"})"},
           {false, false, true,
            R"({"required":true,"screenRecording":false,"accessibility":false,"session":"wayland"})"},
       }) {
    CountingProbes p{capture, inject};
    auto probes = p.probes();
    // The flag is set apart from the two probes: the last row differs from the first only here,
    // and only "session" changes in the answer.
    probes.wayland = wayland;
    // The comparison is on the serialized text, so a key that moves fails the test even when all
    // the values are right.
    EXPECT_EQ(system::permissions(probes).to_json().dump(), golden);
  }
  // A display that is not there grants nothing.
  EXPECT_EQ(system::permissions(system::x11_probes(":9917")).to_json().dump(),
            R"({"required":true,"screenRecording":false,"accessibility":false,"session":"x11"})");
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  // Undoing in reverse lets a name that was set twice end with its oldest value: with "a" before,
  // then set to "b" and "c", the saved values are "a" and "b", and they are put back as "b", then
  // "a". A variable that did not exist is removed, not left empty.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the variable changes.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ShellSystem, AWaylandSessionWithoutARemoteDesktopInterfaceGrantsNothing) {
  // Its X server would answer both checks, but shows only the X programs, not the desktop.
  TempDir tmp;
  // Declared after tmp, so the variables are put back before the folder they point into is
  // removed.
  ScopedEnv env;
  env.set("WAYLAND_DISPLAY", "wayland-none");
  env.set("XDG_SESSION_TYPE", "wayland");
  env.set("XDG_RUNTIME_DIR", tmp.path().string());
  // The folder is new and empty, so no socket exists at this path and the test cannot reach the
  // session bus of the user who runs it.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string());
  // Without this the answer below could come from the X11 checks and say nothing about Wayland.
  ASSERT_TRUE(system::wayland_session());
  EXPECT_EQ(system::permissions(system::system_probes()).to_json().dump(),
            R"({"required":true,"screenRecording":false,"accessibility":false,"session":"wayland"})");
}

TEST(ShellSystem, AServerIsManagedOnlyWhenTheBuildCarriesOne) {
  const std::string key(43, 'A');
  struct Case {
    config::ServerDefaults defaults;
    bool managed;
  };
  // The rows cover the four combinations of server and key. A server without a key, or a key
  // without a server, counts as not managed.
  for (const auto& c : std::vector<Case>{{{"", ""}, false},
                                         {{"rv.example.org:21116", key}, true},
                                         {{"rv.example.org:21116", ""}, false},
                                         {{"", key}, false}}) {
    const auto info = system::app_info(c.defaults);
    EXPECT_EQ(info.managed_server, c.managed) << c.defaults.server << " / " << c.defaults.server_key;
    EXPECT_EQ(info.platform, "linux");
  }
}

TEST(ShellSystem, TheCommandsAnswerThroughTheDispatcher) {
  Fixture f;
  auto info = f.call("app_info", Json::object());
  ASSERT_TRUE(info.reply) << info.reply.error();
  // This build's default server decides "managedServer" (none unless the build was given one).
  const auto& defaults = config::build_server_defaults();
  // The same rule as in the previous test, worked out here so that the expected text fits builds
  // with and without a default server.
  const bool managed = !defaults.server.empty() && !defaults.server_key.empty();
  // The doubled braces in the format text stand for single ones; the lone {} becomes true or
  // false.
  EXPECT_EQ(info.reply->dump(),
            fmt::format(R"({{"version":"0.6.0","managedServer":{},"debug":false,)"
                        R"("platform":"linux","canHost":true}})",
                        managed));

  // What the probes find depends on the display the tests run on; the shape does not.
  auto perms = f.call("permissions", Json::object());
  ASSERT_TRUE(perms.reply) << perms.reply.error();
  // Collected in iteration order, so the comparison below checks the order of the keys as well as
  // their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : perms.reply->items()) {
    keys.push_back(k);
    if (k == "session") EXPECT_TRUE(v == "x11" || v == "wayland") << v.dump();
    else EXPECT_TRUE(v.is_boolean()) << k;
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"required", "screenRecording", "accessibility", "session"}));

  // The kind is matched by exact case: "Accessibility" is refused and "accessibility" accepted.
  // The accepted call answers null, so the reply does not say whether the permission is there.
  auto req = f.call("request_permission", {{"kind", "Accessibility"}});
  ASSERT_FALSE(req.reply);
  EXPECT_EQ(req.reply.error(), "unknown permission Accessibility");
  req = f.call("request_permission", {{"kind", "accessibility"}});
  ASSERT_TRUE(req.reply) << req.reply.error();
  EXPECT_TRUE(req.reply->is_null());

  // The fixture replaces no launcher, so a path that does not exist is used: the call fails before
  // a file manager or folder opener on the desktop is asked for anything.
  auto gone = f.call("reveal_path", {{"path", (f.tmp.path() / "nothing-here").string()}});
  ASSERT_FALSE(gone.reply);
  EXPECT_EQ(gone.reply.error(), "The file is no longer there");
}

TEST(ShellSystem, RequestPermissionOnlyRechecksAKindFromTheList) {
  struct Case {
    std::string kind;
    std::string error;  // empty: success
    int capture_calls, inject_calls;
    std::string logged;
  };
  // An accepted kind runs its own probe once and leaves the other alone. The refused ones differ
  // by case, by being empty, by a trailing newline or by being a settings address; they run no
  // probe, and the error repeats the text as it was given.
  const std::vector<Case> cases = {
      {"screenRecording", "", 1, 0, "screen capture on this display: not available"},
      {"accessibility", "", 0, 1, "synthetic input (XTEST) on this display: available"},
      {"ScreenRecording", "unknown permission ScreenRecording", 0, 0, ""},
      {"", "unknown permission ", 0, 0, ""},
      {"accessibility\n", "unknown permission accessibility\n", 0, 0, ""},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
       "unknown permission x-apple.systempreferences:com.apple.preference.security?"
       "Privacy_Accessibility",
       0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Capture answers false here, yet "screenRecording" still expects success: the outcome of the
    // check goes to the log as "not available" and is not an error.
    CountingProbes p{false, true};
    testing::StdoutCapture out;
    auto r = system::request_permission(c.kind, p.probes());
    // Capturing ends before the checks, so that their failure messages reach the real output and
    // not the captured file.
    std::string log = out.finish();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
      // A search instead of an equality check leaves room for what the logger writes around the
      // message.
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(p.capture_calls, c.capture_calls);
    EXPECT_EQ(p.inject_calls, c.inject_calls);
  }
}

// Keeps what it was asked to start.
struct RecordingLauncher final : input::actions::CommandRunner {
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
  // Starts out as success; a test sets a failure here to see how the caller passes it on.
  Status answer;
  Status start(const std::string& program, const std::vector<std::string>& args) override {
    started.emplace_back(program, args);
    return answer;
  }
  // This and output() exist because the interface asks for them. Reaching either fails the test,
  // but ADD_FAILURE does not leave the function, so a value must still be returned.
  Result<std::optional<int>> run(const std::string&, const std::vector<std::string>&,
                                 std::chrono::milliseconds) override {
    ADD_FAILURE() << "reveal_path waits for no program";
    return std::optional<int>();
  }
  Result<Output> output(const std::string&, const std::vector<std::string>&,
                        std::chrono::milliseconds) override {
    ADD_FAILURE() << "reveal_path waits for no program";
    return Output{};
  }
};

// Runs with the working folder changed, and puts it back.
struct InFolder {
  // The initializer runs before the constructor's body, so this holds the folder from before the
  // change.
  fs::path saved = fs::current_path();
  explicit InFolder(const fs::path& p) { fs::current_path(p); }
  ~InFolder() { fs::current_path(saved); }
};

// The items are picked for their names and kinds: a space in a name, a leading dash that a program
// could take for an option, a folder, a link to a file, and a link whose target does not exist.
struct RevealFixture {
  TempDir tmp;
  fs::path root;  // with links resolved, as the working folder reports it
  RevealFixture() {
    root = fs::canonical(tmp.path());
    testing::write_file(root / "a.txt", "a");
    fs::create_directory(root / "sub");
    testing::write_file(root / "sub" / "b b.sh", "#!/bin/sh\n");
    testing::write_file(root / "-R x", "x");
    fs::create_symlink(root / "missing", root / "dangling");
    fs::create_symlink(root / "a.txt", root / "link");
  }
  // Takes an absolute path, as GLib requires, and escapes it: "b b.sh" ends as "b%20b.sh". GLib
  // allocates the result, so it is copied and then freed.
  std::string uri(const fs::path& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string s(u);
    g_free(u);
    return s;
  }
};

TEST(ShellSystem, RevealPathShowsTheItemInItsFolderAndNeverOpensIt) {
  RevealFixture fx;
  // Declared after the fixture, so the working folder is put back before the temporary one is
  // removed.
  InFolder in(fx.root);
  const fs::path& r = fx.root;
  struct Case {
    std::string path;
    std::string error;                 // empty: success
    std::string shown;                 // the URI asked of the file manager; empty: not asked
    std::vector<std::string> fallback; // xdg-open's arguments when the file manager fails
  };
  // The item is shown under its own tidied path: "sub/" loses its slash, "sub/../a.txt" becomes
  // a.txt in the root, and "link" stays the link instead of turning into a.txt. The fallback gets
  // the folder that holds the item, so "." shows the root but falls back to the root's parent.
  const std::vector<Case> cases = {
      {(r / "a.txt").string(), "", fx.uri(r / "a.txt"), {r.string()}},
      {(r / "sub").string(), "", fx.uri(r / "sub"), {r.string()}},
      {(r / "sub/").string(), "", fx.uri(r / "sub"), {r.string()}},
      {"sub/b b.sh", "", fx.uri(r / "sub" / "b b.sh"), {(r / "sub").string()}},
      {"sub/../a.txt", "", fx.uri(r / "a.txt"), {r.string()}},
      {"-R x", "", fx.uri(r / "-R x"), {r.string()}},
      {"link", "", fx.uri(r / "link"), {r.string()}},
      {".", "", fx.uri(r), {r.parent_path().string()}},
      {(r / "missing").string(), "The file is no longer there", "", {}},
      {"dangling", "The file is no longer there", "", {}},
      {"", "The file is no longer there", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (bool manager_works : {true, false}) {
      SCOPED_TRACE(manager_works ? "file manager" : "fallback");
      RecordingLauncher launcher;
      std::vector<std::string> asked;
      // The callback refers to locals of this round, so it is built anew for each one. Its failure
      // stands for a bus on which no file manager answers.
      system::Reveal how{[&](const std::string& u) -> Status {
                           asked.push_back(u);
                           if (manager_works) return {};
                           return fail("org.freedesktop.DBus.Error.ServiceUnknown");
                         },
                         &launcher};
      auto res = system::reveal_path(c.path, how);
      if (!c.error.empty()) {
        // A missing item is refused before either way of showing it is tried. The continue goes on
        // with the other manager setting, so both are checked.
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().to_string(), c.error);
        EXPECT_TRUE(asked.empty());
        EXPECT_TRUE(launcher.started.empty());
        continue;
      }
      ASSERT_TRUE(res) << res.error().to_string();
      // Expected in both rounds: the file manager is asked first, exactly once, and the launcher
      // comes in only after it fails.
      EXPECT_EQ(asked, std::vector<std::string>{c.shown});
      if (manager_works) {
        EXPECT_TRUE(launcher.started.empty());
      } else {
        ASSERT_EQ(launcher.started.size(), 1u);
        EXPECT_EQ(launcher.started[0].first, "xdg-open");
        EXPECT_EQ(launcher.started[0].second, c.fallback);
        // An argument that starts with a slash cannot be read as an option, even when the item
        // itself is called "-R x".
        for (const auto& a : launcher.started[0].second) EXPECT_EQ(a.front(), '/');
      }
    }
  }

  // The launcher's failure is the answer.
  RecordingLauncher failing;
  failing.answer = fail("xdg-open: No such file or directory");
  // With no file manager callback the launcher is used, and its error text comes back unchanged.
  auto res = system::reveal_path("a.txt", {nullptr, &failing});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().to_string(), "xdg-open: No such file or directory");
}

// The real launcher and a real program found on PATH that writes down its arguments.
TEST(ShellSystem, RevealPathFallbackStartsTheFolderOpenerWithOneAbsoluteArgument) {
  RevealFixture fx;
  fs::create_directory(fx.root / "bin");
  const fs::path record = fx.root / "argv.txt";
  const fs::path stub = fx.root / "bin" / "xdg-open";
  // The script writes to a .part file and then renames it, so the record appears complete or not
  // at all and the waiting loop below cannot read half of it. Each argument gets its own bracketed
  // line, which would expose a path split at a space.
  testing::write_file(stub, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" +
                                record.string() + ".part'\nmv '" + record.string() + ".part' '" +
                                record.string() + "'\n");
  // A newly written file is not executable, and the search on PATH needs it to be.
  fs::permissions(stub, fs::perms::owner_all);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The stub's folder goes first so that it wins over an installed xdg-open. The old entries stay
  // because the script itself needs mv.
  setenv("PATH", ((fx.root / "bin").string() + ":" + saved_path).c_str(), 1);
  InFolder in(fx.root);

  auto res = system::reveal_path(
      "-R x", {[](const std::string&) -> Status { return fail("no session bus"); },
               &input::actions::system_runner()});
  // Put back before the assertion, which would leave the test on failure and skip this.
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(res) << res.error().to_string();

  // The script may still be running when reveal_path returns, so its record is polled for, up to a
  // minute.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(record));
  // One bracketed line means one argument: the folder that holds "-R x", not the item.
  EXPECT_EQ(testing::read_file(record), "[" + fx.root.string() + "]\n");
}

}  // namespace
}  // namespace tervalon::desktop::shell

namespace tervalon::desktop::shell {
namespace {

// A program of the test's own whose standard output is read line by line; ended with the object.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    // Close-on-exec keeps these ends out of other programs started later; one that inherited the
    // write end would hold back the end of the output. If no pipe can be made, no program is
    // started and out_ stays -1.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // The program gets the write end as its standard output. This process then closes its own
    // copy, since otherwise reading would not see the end of the output when the program exits.
    process_ = tervalon::testing::ChildProcess::start(argv, {.fds = {{1, fds[1]}}});
    ::close(fds[1]);
    out_ = fds[0];
  }
  // The program is stopped before the read end is closed, so it does not write into a pipe without
  // a reader.
  ~Child() {
    process_.stop();
    if (out_ >= 0) ::close(out_);
  }
  // The next line (without its newline); empty after 60 s or at the end of the output.
  std::string line() {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // Waiting in steps of 100 ms lets the loop look at the deadline even when nothing arrives.
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      // Reading a byte at a time leaves everything after the newline in the pipe for the next
      // call. A closed pipe also wakes poll, and read then returns 0, which ends the loop.
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return text;
      text.push_back(c);
    }
    return text;
  }

 private:
  tervalon::testing::ChildProcess process_;
  int out_ = -1;
};

// A session bus that starts no service: what the machine has installed stays out of the test.
constexpr const char* kBusConfig = R"xml(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)xml";

// The file manager's side of ShowItems, with the item URIs turned back into paths by Python.
constexpr const char* kFakeFileManager = R"py(
import json, sys, urllib.parse
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
class FileManager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        paths = []
        for u in uris:
            p = urllib.parse.urlparse(u)
            paths.append(p.scheme + ":" + urllib.parse.unquote(p.path))
        print(json.dumps({"items": paths, "startup": str(startup_id)}), flush=True)
name = dbus.service.BusName("org.freedesktop.FileManager1", bus)
FileManager(bus, "/org/freedesktop/FileManager1")
print("ready", flush=True)
GLib.MainLoop().run()
)py";

// reveal_path over a real session bus of the test's own: without a file manager on it the folder
// opener starts; with one, ShowItems carries the item and nothing is started.
TEST(ShellSystem, RevealPathAsksTheSessionsFileManagerOverDBus) {
  RevealFixture fx;
  testing::write_file(fx.root / "bus.conf", kBusConfig);
  // The daemon prints its address on descriptor 1, which Child reads. With --nofork it remains the
  // started process, so stopping the Child ends the bus.
  Child bus({"dbus-daemon", "--config-file=" + (fx.root / "bus.conf").string(), "--nofork",
             "--print-address=1"});
  const std::string address = bus.line();
  ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_address = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // The space and the percent sign show whether the URI is escaped exactly once: "a b%c.txt" has
  // to travel as "a%20b%25c.txt" to come back intact.
  testing::write_file(fx.root / "a b%c.txt", "x");
  InFolder in(fx.root);

  // Nobody owns the name yet: the fallback opens the folder.
  RecordingLauncher launcher;
  // The real D-Bus request is kept and only the launcher is replaced, so a fallback is recorded
  // and opens nothing.
  system::Reveal how = system::system_reveal();
  how.runner = &launcher;
  ASSERT_TRUE(system::reveal_path("a b%c.txt", how));
  ASSERT_EQ(launcher.started.size(), 1u);
  EXPECT_EQ(launcher.started[0].second, std::vector<std::string>{fx.root.string()});

  testing::write_file(fx.root / "fm.py", kFakeFileManager);
  // Started after the address is in the environment, where Python's SessionBus looks for it. It is
  // declared after bus, so it is stopped first.
  Child manager({"/usr/bin/python3", (fx.root / "fm.py").string()});
  // The script prints this once it owns the name and has its object in place. Without the wait,
  // the first request could find no owner and go to the fallback.
  ASSERT_EQ(manager.line(), "ready");
  struct Case {
    std::string path;
    std::string shown;
  };
  const Case cases[] = {
      {"a b%c.txt", "file:" + (fx.root / "a b%c.txt").string()},
      {"-R x", "file:" + (fx.root / "-R x").string()},
      {(fx.root / "sub").string(), "file:" + (fx.root / "sub").string()},
      {"link", "file:" + (fx.root / "link").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The launcher still holds the fallback call from above, which would spoil the check that
    // nothing was started.
    launcher.started.clear();
    ASSERT_TRUE(system::reveal_path(c.path, how));
    // Parsing without exceptions turns an empty or broken line into a discarded value, which fails
    // the comparison below instead of throwing.
    const Json call = Json::parse(manager.line(), nullptr, false);
    EXPECT_EQ(call, (Json{{"items", {c.shown}}, {"startup", ""}}));
    EXPECT_TRUE(launcher.started.empty());
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address.c_str(), 1);
}

}  // namespace
}  // namespace tervalon::desktop::shell
