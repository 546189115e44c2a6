// The privacy screen over real GTK windows on an X server of the test's own.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "private_server.h"
#include "shell/privacy.h"
#include "tervalon/capture/capture.h"
#include "ui_host/gtk_app.h"

namespace tervalon::desktop::shell {
namespace {

using namespace std::chrono_literals;

std::string sh(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// "{id} {geometry}" of every viewable window with the covers' title.
std::vector<std::pair<std::string, std::string>> covers(const std::string& display) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string tree = sh("xwininfo -d " + display + " -root -tree 2>/dev/null");
  std::regex line(R"re((0x[0-9a-f]+) "Tervalon privacy screen": \(.*\)\s+(\d+x\d+\+-?\d+\+-?\d+))re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    std::string id = (*it)[1];
    if (sh("xwininfo -d " + display + " -id " + id + " 2>/dev/null").find("IsViewable") !=
        std::string::npos)
      out.emplace_back(id, (*it)[2]);
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second < b.second; });
  return out;
}

TEST(ShellPrivacyX11, CoversTheMonitorAndLeavesNoCoverBehind) {
  TERVALON_START_X_SERVER(server, 1024, 768);
  const std::string d = server.name();
  ::setenv("DISPLAY", d.c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  GtkApp app(GtkAppOptions{.assets = program_assets()});
  ASSERT_TRUE(app.start());
  auto state = std::make_shared<AppState>(std::filesystem::temp_directory_path(),
                                          config::DeviceConfig{}, "password", BridgeHooks{},
                                          nullptr);
  std::thread worker([&] {
    std::vector<Monitor> monitors;
    EXPECT_TRUE(app.run_on_main_blocking([&] { monitors = app.monitors(); }));
    ASSERT_EQ(monitors.size(), 1u);

    auto up = privacy::set(app, state, 1, true);
    EXPECT_TRUE(up) << up.error().to_string();
    EXPECT_EQ(capture::hidden_title(), std::optional<std::string>("Tervalon privacy screen"));
    std::vector<std::pair<std::string, std::string>> found;
    for (int i = 0; i < 100 && found.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      found = covers(d);
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].second, "1024x768+0+0");
    for (auto& [id, geometry] : found) {
      EXPECT_NE(sh("xwininfo -d " + d + " -id " + id).find("Override Redirect State: yes"),
                std::string::npos);
    }

    EXPECT_TRUE(privacy::set(app, state, 1, false));
    EXPECT_EQ(capture::hidden_title(), std::nullopt);
    bool any = true;
    EXPECT_TRUE(app.run_on_main_blocking([&] {
      any = app.has_window("privacy-0") || app.has_window("privacy-1");
    }));
    EXPECT_FALSE(any);
    for (int i = 0; i < 50 && !covers(d).empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(covers(d).empty());
    app.run_on_main([&] { app.quit(); });
  });
  app.run();
  worker.join();
}

}  // namespace
}  // namespace tervalon::desktop::shell
