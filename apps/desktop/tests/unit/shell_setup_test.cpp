/*
 * Drives desktop start-up from an environment and an argument list to a ready state, then checks
 * what came out: the folder, the files, the windows, the one-time password and the computer name.
 * The start-up tests build a TestApp, take hooks from a HostingProbe and run setup on the app's
 * main thread, so the environment, hosting and network lookups are replaced by fixed ones. Hosting
 * runs off that thread, so a test waits for the probe's future or drains the app before it reads
 * the start count. The last two tests cover the computer name without any app.
 */
#include <sys/stat.h>

#include <future>
#include <map>

#include <gtest/gtest.h>

#include "state/computer_name.h"
#include "application/dispatcher.h"
#include "state/ids.h"
#include "application/setup.h"
#include "application/shell.h"
#include "shell_test_app.h"
#include "tervalon/base/log.h"
#include "tervalon/config/config.h"

namespace tervalon::desktop::shell {
namespace {

using testing::TempDir;
using testing::TestApp;

// The map moves into the closure, so the returned function owns its variables and outlives the
// caller's map. A variable set to "" yields an empty string while a missing one yields nullopt;
// the folder cases depend on that difference.
EnvFn env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Counts the hosting start-ups and remembers the state they were given.
struct HostingProbe {
  // Shared ownership, because tests often call hooks() on a temporary probe that is gone before
  // the background hosting has run.
  std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::promise<std::shared_ptr<AppState>>> started =
      std::make_shared<std::promise<std::shared_ptr<AppState>>>();

  SetupHooks hooks(EnvFn env) const {
    SetupHooks h;
    h.env = std::move(env);
    // The pointers are captured instead of `this`, so the probe itself may die early. Captures of
    // a coroutine lambda live in the closure and not in the coroutine frame, so the hook has to
    // stay alive until the body has run.
    h.start_hosting = [starts = starts, started = started](AppHandle& app,
                                                           std::shared_ptr<AppState> state) -> Task<void> {
      EXPECT_FALSE(app.on_main_thread());
      // fetch_add returns the old count, so only the first start fulfils the promise. A second
      // set_value would throw; later starts just raise the count, where the test can see them.
      if (starts->fetch_add(1) == 0) started->set_value(state);
      co_return;
    };
    h.bridge.computer_name = [] { return std::string("test-box"); };
    h.bridge.lan_addrs = [](std::uint16_t) { return std::vector<boost::asio::ip::udp::endpoint>{}; };
    return h;
  }
};

// The optional gives the task a place to put its result, since setup produces one only inside the
// main-thread call. Capturing by reference works because this function blocks until the task is
// done.
Result<std::shared_ptr<AppState>> setup_on_main(TestApp& app, std::vector<std::string> argv,
                                                SetupHooks hooks) {
  std::optional<Result<std::shared_ptr<AppState>>> out;
  EXPECT_TRUE(app.run_on_main_blocking([&] { out = setup(app, argv, std::move(hooks)); }));
  return std::move(*out);
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a folder
// with st_mode 040700 gives 0700. If stat fails, the zeroed struct gives 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The rows fix the precedence: the program's own variable, then an absolute XDG_DATA_HOME, then an
// absolute HOME. With none of these usable the result is an error, not a guess at the working
// folder.
TEST(ShellSetup, ConfigFolderComesFromTheVariableOrTheXdgDataFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> dir;  // nothing: fails
  };
  const Case cases[] = {
      {{{"TERVALON_CONFIG_DIR", "/srv/t"}, {"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/srv/t"},
      // Used unchanged: no expansion, no check, empty means the working folder.
      {{{"TERVALON_CONFIG_DIR", "~/t/../u"}}, "~/t/../u"},
      {{{"TERVALON_CONFIG_DIR", ""}}, ""},
      {{{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/d/org.tervalon.desktop"},
      {{{"HOME", "/h"}}, "/h/.local/share/org.tervalon.desktop"},
      // A relative XDG_DATA_HOME is not a data folder.
      {{{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}, "/h/.local/share/org.tervalon.desktop"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/org.tervalon.desktop"},
      {{}, std::nullopt},
      {{{"HOME", "relative"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto dir = config_dir_from_env(env_of(c.env));
    if (c.dir) {
      ASSERT_TRUE(dir) << dir.error().to_string();
      // Compared as text because path equality ignores repeated separators, and the variable's
      // exact spelling must survive.
      EXPECT_EQ(dir->string(), *c.dir);
    } else {
      EXPECT_FALSE(dir) << dir->string();
    }
  }
}

// Each row names a folder that does not exist yet, so setup has to create the parents too, such as
// home/.local/share. In the first row HOME points elsewhere, so falling back to it would show up
// as a wrong folder.
TEST(ShellSetup, LoadsOrCreatesTheConfigurationInTheChosenFolder) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"variable", {{"TERVALON_CONFIG_DIR", (tmp.path() / "custom").string()}, {"HOME", "/nonexistent"}},
       tmp.path() / "custom"},
      {"xdg", {{"XDG_DATA_HOME", (tmp.path() / "data").string()}}, tmp.path() / "data" / kBundleId},
      {"home", {{"HOME", (tmp.path() / "home").string()}},
       tmp.path() / "home" / ".local" / "share" / kBundleId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app;
    HostingProbe probe;
    auto state = setup_on_main(app, {"tervalon-desktop"}, probe.hooks(env_of(c.env)));
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ((*state)->config_dir, c.expected);
    EXPECT_EQ(mode_of(c.expected), 0700u);
    const auto file = c.expected / "config.toml";
    ASSERT_TRUE(std::filesystem::exists(file));
    // Loading again from disk shows that the identity held in memory was really saved; values
    // generated but not written would make the two differ.
    auto on_disk = config::DeviceConfig::load_or_create(c.expected);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(*on_disk, *(*state)->config->lock());
    EXPECT_TRUE(app.minimized().empty());

    // Hosting starts in the background with the same state, once.
    auto started = probe.started->get_future();
    // The future may be taken after hosting has already started, as the promise keeps its value.
    // The time limit turns a missing start into a failure instead of a hang.
    ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Compares pointers: hosting must share this very state object, not an equal copy.
    EXPECT_EQ(started.get(), *state);
    app.drain();
    EXPECT_EQ(probe.starts->load(), 1);

    // A second start reads the same identity.
    TestApp again;
    auto second = setup_on_main(again, {"tervalon-desktop"}, HostingProbe().hooks(env_of(c.env)));
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->config->lock()->device_id, (*state)->config->lock()->device_id);
  }
}

// The loader is called directly first, and setup must then return the same error text. A failed
// step must also leave no trace: no hosting, no minimized window and unchanged file contents.
TEST(ShellSetup, AConfigurationErrorEndsTheStepAndLeavesTheFileAlone) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& dir)> prepare;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"not TOML",
       [](const auto& dir) { testing::write_file(dir / "config.toml", "device_id = \"12345\n[[["); },
       "parse: "},
      {"wrong type",
       [](const auto& dir) { testing::write_file(dir / "config.toml", "device_id = 5\n"); },
       "parse: "},
      {"not UTF-8",
       [](const auto& dir) { testing::write_file(dir / "config.toml", "device_id = \"\xff\xfe\"\n"); },
       "io: "},
      // Unreadable even for root: the name is taken by a folder.
      {"unreadable", [](const auto& dir) { std::filesystem::create_directory(dir / "config.toml"); },
       "io: "},
      // Another user could have put a password hash there.
      {"writable by others",
       [](const auto& dir) {
         testing::write_file(dir / "config.toml", "device_id = \"12345\"\n");
         // The file itself is valid, so only the folder's 0777 mode can cause the error. Setting
         // it explicitly avoids the umask, which would trim a mode given at creation.
         std::filesystem::permissions(dir, std::filesystem::perms::all);
       },
       "unsafe: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto dir = tmp.path() / "cfg";
    std::filesystem::create_directory(dir);
    c.prepare(dir);
    // Taken before the direct loader call, so the later comparison covers that call as well as
    // setup.
    const auto before = testing::all_file_contents(dir);
    const auto expected = config::DeviceConfig::load_or_create(dir);
    ASSERT_FALSE(expected);

    TestApp app;
    HostingProbe probe;
    // Passing --autostart gives the check for minimized windows a meaning: without the flag the
    // list would be empty anyway.
    auto state = setup_on_main(app, {"tervalon-desktop", "--autostart"},
                               probe.hooks(env_of({{"TERVALON_CONFIG_DIR", dir.string()}})));
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().to_string(), expected.error().to_string());
    EXPECT_TRUE(state.error().to_string().starts_with(c.message_prefix)) << state.error().to_string();
    app.drain();
    EXPECT_EQ(probe.starts->load(), 0);
    EXPECT_TRUE(app.minimized().empty());
    EXPECT_EQ(testing::all_file_contents(dir), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "config.toml.tmp"));
  }
}

// The match is on the whole argument: case, surrounding spaces, a missing dash or an added "=" all
// defeat it. Position and repetition do not matter.
TEST(ShellSetup, OnlyTheExactAutostartArgumentMinimizesTheMainWindow) {
  struct Case {
    std::vector<std::string> argv;
    std::set<std::string> windows;
    bool minimized;
  };
  const Case cases[] = {
      {{"tervalon-desktop", "--autostart"}, {"main"}, true},
      {{"tervalon-desktop", "x", "--autostart", "--autostart"}, {"main"}, true},
      {{"--autostart"}, {"main"}, true},  // the program path is scanned too
      {{"tervalon-desktop"}, {"main"}, false},
      {{"tervalon-desktop", "--Autostart"}, {"main"}, false},
      {{"tervalon-desktop", "--AUTOSTART"}, {"main"}, false},
      {{"tervalon-desktop", "--autostart=1"}, {"main"}, false},
      {{"tervalon-desktop", "--autostart="}, {"main"}, false},
      {{"tervalon-desktop", " --autostart"}, {"main"}, false},
      {{"tervalon-desktop", "--autostart "}, {"main"}, false},
      {{"tervalon-desktop", "-autostart"}, {"main"}, false},
      {{"tervalon-desktop", "autostart"}, {"main"}, false},
      {{"tervalon-desktop", "--autostart"}, {"privacy-0"}, false},  // no main window
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.argv.back());
    TestApp app;
    app.set_windows(c.windows);
    auto state = setup_on_main(app, c.argv,
                               HostingProbe().hooks(env_of({{"TERVALON_CONFIG_DIR", tmp.path().string()}})));
    ASSERT_TRUE(state);
    if (c.minimized) {
      // Equality with a one-element list also proves that the row with the flag given twice
      // minimizes the window once.
      EXPECT_EQ(app.minimized(), std::vector<std::string>{"main"});
    } else {
      EXPECT_TRUE(app.minimized().empty());
    }
  }
}

TEST(ShellSetup, EveryStartMakesANewOneTimePasswordThatIsNeverWrittenOrLogged) {
  TempDir tmp;
  const auto env = env_of({{"TERVALON_CONFIG_DIR", tmp.path().string()}});
  std::vector<std::string> passwords;
  log::get("shell");  // exists before the level changes, so it takes the new level
  testing::StdoutCapture capture;
  // The most talkative level gives the password the most chances to leak. It is set for the whole
  // process, so it goes back to info after the loop.
  spdlog::set_level(spdlog::level::trace);
  for (int i = 0; i < 2; ++i) {
    TestApp app;
    auto state = setup_on_main(app, {"tervalon-desktop"}, HostingProbe().hooks(env));
    ASSERT_TRUE(state);
    // Copies the string while the temporary lock is held; the copy is then compared and searched
    // for without it.
    const std::string pw = *(*state)->temp_password->lock();
    EXPECT_EQ(pw.size(), 8u);
    for (char ch : pw) EXPECT_NE(config::kTempPasswordAlphabet.find(ch), std::string_view::npos);
    passwords.push_back(pw);
    // Commands that show it or change settings log nothing of it either.
    Dispatcher dispatcher(app, *state);
    auto info = testing::call(dispatcher, app, "get_device_info", Json::object());
    ASSERT_TRUE(info.reply);
    EXPECT_EQ((*info.reply)["tempPassword"], pw);
    ASSERT_TRUE(testing::call(dispatcher, app, "set_ask_before_connect", Json{{"ask", true}}).reply);
  }
  spdlog::set_level(spdlog::level::info);
  const std::string logged = capture.finish();
  EXPECT_NE(passwords[0], passwords[1]);
  // Guards the searches below: with an empty capture they would pass without proving anything.
  EXPECT_NE(logged.find("command get_device_info"), std::string::npos) << "debug lines not captured";
  for (const auto& pw : passwords) {
    EXPECT_EQ(logged.find(pw), std::string::npos) << "one-time password in the log";
    for (const auto& content : testing::all_file_contents(tmp.path())) {
      EXPECT_EQ(content.find(pw), std::string::npos) << "one-time password in a file";
    }
  }
}

TEST(ShellSetup, TheShellServesCommandsOverTheStateItSetUp) {
  TempDir tmp;
  const auto env = env_of({{"TERVALON_CONFIG_DIR", (tmp.path() / "cfg").string()}});
  TestApp app;
  // Two layers to unwrap: *shell is the Result and **shell the owning pointer inside it.
  std::optional<Result<std::unique_ptr<Shell>>> shell;
  ASSERT_TRUE(app.run_on_main_blocking(
      [&] { shell = Shell::start(app, std::vector<std::string>{"p", "--autostart"}, HostingProbe().hooks(env)); }));
  ASSERT_TRUE(*shell) << shell->error().to_string();
  EXPECT_EQ(app.minimized(), std::vector<std::string>{"main"});
  auto r = testing::call((**shell)->commands(), app, "get_device_info", Json::object());
  ASSERT_TRUE(r.reply);
  EXPECT_EQ((*r.reply)["tempPassword"], *(**shell)->state()->temp_password->lock());

  testing::write_file(tmp.path() / "cfg" / "config.toml", "garbage = [");
  TestApp other;
  // The right side is evaluated before the assignment, so the first Shell still exists while the
  // second start reads the broken file. The error result then replaces it.
  ASSERT_TRUE(other.run_on_main_blocking(
      [&] { shell = Shell::start(other, std::vector<std::string>{"p"}, HostingProbe().hooks(env)); }));
  ASSERT_FALSE(*shell);
  EXPECT_TRUE(shell->error().to_string().starts_with("parse: ")) << shell->error().to_string();
}

// The host name is trimmed first and then loses its ".local" endings, so "box.local\n" and
// "box.local.local" both become "box". If nothing is left, as with ".local", or the bytes are not
// UTF-8, the variable is next, taken as it is. The fixed name comes last, when the variable is
// missing or not UTF-8 either.
TEST(ShellComputerName, FallsBackFromTheHostNameToTheVariableToAFixedName) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> var;
    std::string expected;
  };
  const Case cases[] = {
      {"box", "other", "box"},
      {"  box\n", std::nullopt, "box"},
      {"box.local\n", std::nullopt, "box"},
      {"box.local.local", std::nullopt, "box"},
      {"box.localdomain", std::nullopt, "box.localdomain"},
      {".local", "Var", "Var"},
      {" \t\n", "Var", "Var"},
      {"", "", ""},  // the variable as it is, even empty
      {std::nullopt, std::nullopt, "Tervalon"},
      {"\xff\xfe", std::nullopt, "Tervalon"},
      {std::nullopt, "\xc3", "Tervalon"},
      {"Zoë's computer", std::nullopt, "Zoë's computer"},
  };
  for (const auto& c : cases) {
    // Keeps "absent" apart from "empty". The views point into the case's own strings, which
    // outlive the call.
    auto sv = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    EXPECT_EQ(computer_name_from(sv(c.host), sv(c.var)), c.expected);
  }
}

// Four threads ask at once, and a second computation would hand "first-2" to one of them. The
// fallback returns nothing, so the expected text can only come from the first function.
TEST(ShellComputerName, IsComputedOnceForTheRun) {
  int calls = 0;
  auto name = cached_computer_name([&]() -> std::optional<std::string> {
    ++calls;
    return "first-" + std::to_string(calls);
  }, [] { return std::optional<std::string>(); });
  std::vector<std::thread> threads;
  std::vector<std::string> seen(4);
  // Each thread writes its own element of a vector sized beforehand, so no lock is needed. The
  // index is captured by value because the loop goes on changing it.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = name(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  for (const auto& s : seen) EXPECT_EQ(s, "first-1");
}

}  // namespace
}  // namespace tervalon::desktop::shell
