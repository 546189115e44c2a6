// The real program on a display of its own (Xvfb with a window manager): its window, and its
// page driven by headless Chromium.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tervalon/testing/child_process.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path program = fs::path(TERVALON_BINARY_DIR) / "apps/desktop/tervalon-desktop";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using tervalon::testing::ChildProcess;
using tervalon::desktop::test::sh;

template <class F>
bool wait_for(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// A bridge socket to the program's main window, as its page opens one.
class PageBridge {
 public:
  explicit PageBridge(const std::string& url) {
    std::smatch m;
    if (!std::regex_search(url, m, std::regex("127\\.0\\.0\\.1:(\\d+)/index\\.html\\?t=([0-9a-f]+)"))) {
      ADD_FAILURE() << "not a window address: " << url;
      return;
    }
    std::string host = "127.0.0.1:" + m[1].str();
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"),
                              static_cast<unsigned short>(std::stoi(m[1].str()))});
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [host](boost::beast::websocket::request_type& req) {
          req.set(boost::beast::http::field::origin, "http://" + host);
        }));
    ws_.handshake(host, "/bridge?t=" + m[2].str());
  }
  void call(int id, const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    ws_.write(boost::asio::buffer(
        nlohmann::json{{"t", "call"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump()));
  }
  // The next message (the caller keeps its calls few and answered at once).
  nlohmann::json next() {
    boost::beast::flat_buffer b;
    ws_.read(b);
    return nlohmann::json::parse(boost::beast::buffers_to_string(b.data()));
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TERVALON_TEST_HOOKS
    GTEST_SKIP() << "the program is built without TERVALON_TEST_HOOKS";
#endif
    ASSERT_TRUE(fs::exists(program)) << program;
    dir_ = fs::temp_directory_path() / ("tervalon-program-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);

    // A display of our own, so the window manager disturbs no other test; without -noreset each
    // probe below would reset the server and the window manager could meet a reset and fail.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    xvfb_ = ChildProcess::start({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24",
                                 "-nolisten", "tcp", "-noreset"},
                                {.fds = {{3, fds[1]}}, .output = dir_ / "xvfb.log"});
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << slurp(dir_ / "xvfb.log");
    ::setenv("DISPLAY", (":" + number).c_str(), 1);

    wm_ = ChildProcess::start({"openbox", "--sm-disable"}, {.output = dir_ / "wm.log"});
    ASSERT_TRUE(wait_for([] { return sh("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                                          .find("window id") != std::string::npos; },
                         60s))
        << slurp(dir_ / "wm.log") << slurp(dir_ / "xvfb.log");
  }

  void TearDown() override {
    app_.stop();
    wm_.stop();
    xvfb_.stop();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Starts the program with test hooks on; returns the main window's address.
  std::string start(std::vector<std::string> args = {}) {
    fs::path url_file = dir_ / "url";
    ::setenv("TERVALON_TEST_URL_FILE", url_file.c_str(), 1);
    ::setenv("TERVALON_TEST_PAGE_CONSOLE", "1", 1);
    ::setenv("TERVALON_CONFIG_DIR", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    args.insert(args.begin(), program.string());
    app_ = ChildProcess::start(args, {.output = log()});
    std::string url;
    EXPECT_TRUE(wait_for([&] {
      url = slurp(url_file);
      return !url.empty() && url.back() == '\n';
    }, 60s)) << slurp(log());
    if (!url.empty()) url.pop_back();
    EXPECT_EQ(fs::status(url_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    return url;
  }

  // The program's client window (the one the window manager manages).
  std::string main_window() {
    std::string id;
    wait_for([&] {
      std::istringstream ids(sh("xdotool search --name '^Tervalon$' 2>/dev/null"));
      for (std::string w; ids >> w;) {
        if (sh("xprop -id " + w + " WM_STATE 2>/dev/null").find("window state") != std::string::npos) {
          id = w;
          return true;
        }
      }
      return false;
    }, 60s);
    return id;
  }

  std::pair<int, int> size_of(const std::string& w) {
    std::string info = sh("xwininfo -id " + w);
    std::smatch m;
    int width = -1, height = -1;
    if (std::regex_search(info, m, std::regex("Width: (\\d+)"))) width = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex("Height: (\\d+)"))) height = std::stoi(m[1]);
    return {width, height};
  }

  fs::path log() const { return dir_ / "program.log"; }

  fs::path dir_;
  ChildProcess xvfb_, wm_, app_;
};

TEST_F(ProgramTest, MainWindowOpensItsPageAtItsSizeAndKeepsItsMinimum) {
  std::string url = start();
  ASSERT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:\\d+/index\\.html\\?t=[0-9a-f]{64}")))
      << url;
  std::string w = main_window();
  ASSERT_FALSE(w.empty()) << slurp(log());
  EXPECT_NE(sh("xprop -id " + w + " WM_STATE").find("Normal"), std::string::npos);
  EXPECT_EQ(size_of(w), (std::pair{920, 620}));
  EXPECT_NE(sh("xprop -id " + w + " _NET_WM_ICON").find("Icon (32 x 32)"), std::string::npos);

  // The page loads and opens its bridge, and nothing it does breaks the content policy.
  // The page may open its bridge before the view reports the load finished.
  EXPECT_TRUE(wait_for([&] {
    const std::string seen = slurp(log());
    return seen.find("window main connected") != std::string::npos &&
           seen.find("window main loaded its page") != std::string::npos;
  }, 60s)) << slurp(log());
  std::string out = slurp(log());
  EXPECT_EQ(out.find("Content Security Policy"), std::string::npos) << out;
  EXPECT_EQ(out.find("Refused to"), std::string::npos) << out;
  EXPECT_EQ(out.find(url.substr(url.find("t=") + 2)), std::string::npos) << "the token stays out of the log";

  // Neither the user nor a window manager can make it smaller than 720 x 520.
  sh("xdotool windowsize " + w + " 600 400");
  EXPECT_TRUE(wait_for([&] { return size_of(w) == std::pair{720, 520}; }, 60s))
      << size_of(w).first << "x" << size_of(w).second;
  sh("xdotool windowsize " + w + " 1000 700");
  EXPECT_TRUE(wait_for([&] { return size_of(w) == std::pair{1000, 700}; }, 60s));
  EXPECT_TRUE(app_.running());
}

TEST_F(ProgramTest, StartsMinimizedAtLogin) {
  start({"--autostart"});
  std::string w = main_window();
  ASSERT_FALSE(w.empty()) << slurp(log());
  EXPECT_TRUE(wait_for([&] { return sh("xprop -id " + w + " WM_STATE").find("Iconic") != std::string::npos; }, 60s))
      << sh("xprop -id " + w);
  EXPECT_NE(sh("xwininfo -id " + w).find("IsUnMapped"), std::string::npos);
  // Still a live program whose page loads in the background.
  EXPECT_TRUE(wait_for([&] { return slurp(log()).find("window main connected") != std::string::npos; }, 60s))
      << slurp(log());
}

TEST_F(ProgramTest, AnArgumentThatOnlyResemblesAutostartChangesNothing) {
  start({"--Autostart", "--autostart=1"});
  std::string w = main_window();
  ASSERT_FALSE(w.empty()) << slurp(log());
  auto normal = [&] { return sh("xprop -id " + w + " WM_STATE").find("Normal") != std::string::npos; };
  EXPECT_TRUE(wait_for(normal, 60s)) << sh("xprop -id " + w + " WM_STATE");
  // ... and a wrong minimize a moment later would show now.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(normal()) << sh("xprop -id " + w + " WM_STATE");
}

// Headless Chromium loads the real page from the real program and uses its bridge.
TEST_F(ProgramTest, ChromiumDrivesTheRealPage) {
  fs::path ui = fs::path(TERVALON_DESKTOP_SOURCE_DIR) / "ui";
  if (const char* d = std::getenv("TERVALON_PLAYWRIGHT_DIR")) ui = d;
  if (!fs::exists(ui / "node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed in " << ui << " (npm ci there)";
  std::string url = start();
  fs::path script = fs::path(TERVALON_DESKTOP_SOURCE_DIR) / "tests/x11/drive_program.mjs";
  fs::path out = dir_ / "chromium.log";
  std::string cmd = "node '" + script.string() + "' '" + url + "' '" + ui.string() + "' > '" +
                    out.string() + "' 2>&1; echo $?";
  std::string rc = sh(cmd);
  EXPECT_EQ(rc, "0\n") << slurp(out) << "\n--- program:\n" << slurp(log());
}

// With TERVALON_TEST_DIALOGS the program's dialogs answer from the test's script, so page tests
// of the real program never wait on a real dialog.
TEST_F(ProgramTest, ScriptedDialogsAnswerThePage) {
  fs::path script = dir_ / "dialogs.json";
  std::ofstream(script) << R"(["/home/ana/Tervalon address book.json", true])";
  ::setenv("TERVALON_TEST_DIALOGS", script.c_str(), 1);
  std::string url = start();
  ::unsetenv("TERVALON_TEST_DIALOGS");
  PageBridge page(url);
  page.call(1, "plugin:dialog|save", {{"options", {{"defaultPath", "Tervalon address book.json"}}}});
  EXPECT_EQ(page.next()["value"], "/home/ana/Tervalon address book.json");
  page.call(2, "plugin:dialog|ask", {{"message", "Remove Ana?"}, {"kind", "warning"}});
  EXPECT_EQ(page.next()["value"], true);
  page.call(3, "plugin:dialog|open", {{"options", {{"multiple", true}}}});
  EXPECT_EQ(page.next()["value"], nullptr) << "past the script: cancelled";

  std::ifstream asked(dir_ / "dialogs.json.asked");
  std::vector<nlohmann::json> requests;
  for (std::string line; std::getline(asked, line);) requests.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["dialog"], "save");
  EXPECT_EQ(requests[0]["defaultPath"], "Tervalon address book.json");
  EXPECT_EQ(requests[1]["dialog"], "ask");
  EXPECT_EQ(requests[1]["message"], "Remove Ana?");
  EXPECT_EQ(requests[1]["kind"], "warning");
  EXPECT_EQ(requests[2]["multiple"], true);
}

// A configuration folder that others can write stops the start before anything is read or
// made there, with an error that says how to mend it.
TEST_F(ProgramTest, AConfigurationFolderOthersCanWriteStopsTheStartWithItsFix) {
  const fs::path config = dir_ / "config";
  fs::create_directories(config);
  fs::permissions(config, fs::perms::all);
  ::setenv("TERVALON_CONFIG_DIR", config.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  app_ = ChildProcess::start({program.string()}, {.output = log()});
  const std::optional<int> status = app_.wait(60s);
  ASSERT_TRUE(status) << slurp(log());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  const std::string out = slurp(log());
  EXPECT_NE(out.find("error while running Tervalon: unsafe: " + config.string() +
                     " can be written by other users (mode 0777)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("chmod go-w " + config.string()), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(config));
}

// The page's address holds the window's token: nothing of a session may put it in a file, neither
// the web engine (cache, storage) nor the program (what the page keeps goes to its settings).
TEST_F(ProgramTest, TheTokenReachesNoFile) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  std::string url = start();
  ::setenv("HOME", old_home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_STATE_HOME");
  const std::string token = url.substr(url.find("t=") + 2);
  ASSERT_EQ(token.size(), 64u);
  ASSERT_TRUE(wait_for([&] { return slurp(log()).find("window main connected") != std::string::npos; }, 60s))
      << slurp(log());
  {
    PageBridge page(url);
    page.call(1, "set_page_pref", {{"key", "tervalon.touchMode"}, {"value", "direct"}});
    EXPECT_EQ(page.next()["ok"], true);
    page.call(2, "get_page_prefs");
    EXPECT_EQ(page.next()["value"], (nlohmann::json{{"tervalon.touchMode", "direct"}}));
  }
  app_.stop();

  std::vector<std::string> holding;
  std::size_t files = 0;
  for (const fs::path& root : {home, dir_ / "config", dir_ / "data", dir_ / "cache"}) {
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      ++files;
      if (slurp(e.path()).find(token) != std::string::npos) holding.push_back(e.path().string());
    }
  }
  EXPECT_TRUE(holding.empty()) << "the token is in " << ::testing::PrintToString(holding);
  EXPECT_GT(files, 0u) << "the program kept its settings";
  const fs::path prefs = dir_ / "config" / "page.json";
  EXPECT_NE(slurp(prefs).find("direct"), std::string::npos);
  EXPECT_EQ(fs::status(prefs).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The test commands stay within what a test needs: a size nothing could allocate is refused, and
// the program goes on.
TEST_F(ProgramTest, TheTestStreamRefusesSizesBeyondATest) {
  std::string url = start();
  PageBridge page(url);
  page.call(1, "test_stream", {{"channel", {{"__channel", 1}}}, {"count", 1}, {"size", 1ull << 40}});
  auto refused = page.next();
  EXPECT_EQ(refused["ok"], false) << refused;
  page.call(2, "test_stream", {{"channel", {{"__channel", 1}}}, {"count", "many"}});
  EXPECT_EQ(page.next()["ok"], false);
  page.call(3, "test_echo", {{"value", 5}});
  EXPECT_EQ(page.next()["value"], 5);
  EXPECT_TRUE(app_.running());
}

// The page's restart command: the program ends its run and starts again in the same process with
// the same arguments, and its new window opens a new page.
TEST_F(ProgramTest, RestartsWithTheSameArguments) {
  const std::vector<std::string> args = {"--Autostart", "two words", "Ärger ü 日本", ""};
  std::string url = start(args);
  ASSERT_TRUE(wait_for([&] { return slurp(log()).find("window main connected") != std::string::npos; }, 60s))
      << slurp(log());
  const fs::path cmdline = "/proc/" + std::to_string(app_.pid()) + "/cmdline";
  std::string expected = program.string() + '\0';
  for (const auto& a : args) expected += a + '\0';
  ASSERT_EQ(slurp(cmdline), expected);
  fs::remove(dir_ / "url");

  PageBridge page(url);
  page.call(1, "plugin:process|restart");

  // The same process (the program replaced itself) publishes a new window address.
  std::string again;
  ASSERT_TRUE(wait_for([&] {
    again = slurp(dir_ / "url");
    return !again.empty() && again.back() == '\n';
  }, 60s)) << slurp(log());
  again.pop_back();
  EXPECT_NE(again, url) << "a new run, with a new token";
  EXPECT_TRUE(app_.running());
  EXPECT_EQ(slurp(cmdline), expected);
  // The new run loads its page and opens its bridge.
  EXPECT_TRUE(wait_for([&] {
    std::string out = slurp(log());
    std::size_t restart = out.find("restarting");
    return restart != std::string::npos &&
           out.find("window main connected", restart) != std::string::npos;
  }, 60s)) << slurp(log());
  std::string out = slurp(log());
  EXPECT_NE(out.find("stopped hosting"), std::string::npos) << "the first run closed down cleanly";
}

}  // namespace
