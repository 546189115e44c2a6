// The application handle over real GTK windows on the test display: the main thread and the
// blocking hand-over, the runtime, privacy covers, monitors, and the window's navigation rule.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "ui_host/gtk_app.h"

#include "test_util.h"

namespace tervalon::desktop {
namespace {

using namespace std::chrono_literals;

using test::sh;

using test::on_main;

// A missing view and a view without an address both give an empty string, so callers can poll
// without a null check. The text is copied on the main thread because WebKit owns the pointer.
std::string current_uri(GtkApp& app, const char* label) {
  return on_main(app, [&] {
    WebKitWebView* v = app.web_view(label);
    const char* u = v ? webkit_web_view_get_uri(v) : nullptr;
    return std::string(u ? u : "");
  });
}

// app.run() keeps this thread busy from the end of the setup until the main window is destroyed,
// so the checks that need a live loop sit in a worker and reach GTK through on_main.
TEST(GtkAppTest, MainThreadRuntimeWindowsAndNavigation) {
  // gtk_init would end the process when no display can be opened; the check variant reports it,
  // and the test can be skipped.
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  ::setenv("TERVALON_TEST_PAGE_CONSOLE", "1", 1);
  GtkApp app(GtkAppOptions{.assets = program_assets()});
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.create_main_window());
  app.show_main_window();
  EXPECT_TRUE(app.on_main_thread());
  EXPECT_FALSE(app.run_on_main_blocking([] {})) << "waiting for itself would never end";
  EXPECT_FALSE(app.create_main_window()) << "one window per label";

  std::thread worker([&] {
    EXPECT_FALSE(app.on_main_thread());
    EXPECT_TRUE(on_main(app, [&] { return app.on_main_thread(); }));

    // Work for the runtime and the blocking pool runs off the main thread.
    std::promise<bool> rt, bl;
    // Both tasks write to promises on this stack. The two get() calls below keep the promises
    // alive until the tasks have run.
    boost::asio::post(app.executor(), [&] { rt.set_value(app.on_main_thread()); });
    boost::asio::post(app.blocking(), [&] { bl.set_value(app.on_main_thread()); });
    EXPECT_FALSE(rt.get_future().get());
    EXPECT_FALSE(bl.get_future().get());

    auto monitors = on_main(app, [&] { return app.monitors(); });
    ASSERT_FALSE(monitors.empty());
    EXPECT_GT(monitors[0].width, 0);
    EXPECT_GT(monitors[0].height, 0);

    // A privacy cover: an override-redirect window over the given frame, loading #privacy.
    WindowSpec cover;
    cover.label = "privacy-0";
    cover.title = "Tervalon privacy test";
    cover.fragment = "privacy";
    // The frame is given relative to the monitor's corner: on a monitor at 0, 0 the cover stands
    // at 10, 20 and is 400 by 300.
    cover.frame = {monitors[0].x + 10, monitors[0].y + 20, 400, 300, monitors[0].scale};
    cover.privacy_cover = true;
    EXPECT_TRUE(on_main(app, [&] { return app.create_window(cover).has_value(); }));
    EXPECT_TRUE(on_main(app, [&] { return app.has_window("privacy-0"); }));
    std::string url = on_main(app, [&] { return app.window_url("privacy-0"); });
    EXPECT_NE(url.find("#privacy"), std::string::npos);
    EXPECT_NE(url, on_main(app, [&] { return app.window_url("main"); }).substr(0, url.size()))
        << "each window has a token of its own";
    std::string info;
    // A created window is not yet a mapped one, so the X server is asked again until it reports
    // the window viewable. The last answer is kept for the checks below.
    for (auto end = std::chrono::steady_clock::now() + 60s;
         info.find("IsViewable") == std::string::npos && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      info = sh("xwininfo -name 'Tervalon privacy test' 2>/dev/null");
    }
    // Window managers leave an override-redirect window alone, so the server must report exactly
    // the size that was asked for.
    EXPECT_NE(info.find("Override Redirect State: yes"), std::string::npos) << info;
    EXPECT_NE(info.find("Width: 400"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 300"), std::string::npos) << info;

    app.destroy_window("privacy-0");  // from a worker: handed to the main thread
    bool gone = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; !gone && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(50ms);
      gone = !on_main(app, [&] { return app.has_window("privacy-0"); });
    }
    EXPECT_TRUE(gone);

    // The main window stays on the app's own pages.
    bool loaded = false;
    // 600 rounds of 100 ms give the page about a minute; the address taken next is the reference
    // for the navigation checks.
    for (int i = 0; i < 600 && !loaded; ++i) {
      std::this_thread::sleep_for(100ms);
      loaded = on_main(app, [&] { return !webkit_web_view_is_loading(app.web_view("main")); });
    }
    ASSERT_TRUE(loaded);
    std::string start = current_uri(app, "main");
    // rfind with position 0 matches only at the front, so this is a prefix check; the token after
    // "t=" differs between windows and is left out.
    ASSERT_EQ(start.rfind(app.server().origin() + "/index.html?t=", 0), 0u) << start;
    // Not a user's click (which would open the system's browser instead).
    on_main(app, [&] { webkit_web_view_load_uri(app.web_view("main"), "http://127.0.0.1:54321/elsewhere"); });
    // The view shows the asked-for address until the refusal has come through.
    std::string after = current_uri(app, "main");
    for (auto end = std::chrono::steady_clock::now() + 60s; after != start && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(50ms);
      after = current_uri(app, "main");
    }
    EXPECT_EQ(after, start) << "navigation outside the app's origin is refused";
    // Changing only the hash stays within the same document, so the address becomes the old one
    // plus "#moved" and the page keeps its script state.
    on_main(app, [&] {
      webkit_web_view_evaluate_javascript(app.web_view("main"), "location.hash = 'moved'", -1,
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    std::string moved;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         moved.find("#moved") == std::string::npos && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      moved = current_uri(app, "main");
    }
    EXPECT_EQ(moved, start + "#moved") << "the app's own pages are fine";

    // The page's content policy is in force in the web view: a load from elsewhere is refused.
    auto run_js = [&](const char* js) {
      // on_main returns once the evaluation has begun; its result arrives later through the main
      // loop. f.get() waits for it, which also keeps the promise alive for the callback. Called on
      // the main thread, this would block the loop it waits for.
      std::promise<std::string> result;
      auto f = result.get_future();
      on_main(app, [&] {
        webkit_web_view_evaluate_javascript(
            app.web_view("main"), js, -1, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* r, gpointer data) {
              auto* p = static_cast<std::promise<std::string>*>(data);
              // A script that throws gives a null value, which becomes an empty string. The value
              // and its text are both owned here and must be released.
              JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), r, nullptr);
              char* text = v ? jsc_value_to_string(v) : nullptr;
              p->set_value(text ? text : "");
              g_free(text);
              if (v) g_object_unref(v);
            },
            &result);
      });
      return f.get();
    };
    // The listener is added before the image exists, so the event cannot be missed. The closing 0
    // is the script's own result.
    run_js("window.__violations = 0;"
           "document.addEventListener('securitypolicyviolation', () => window.__violations++);"
           "const img = new Image(); img.src = 'http://127.0.0.1:9/x.png'; 0");
    std::string violations;
    // Empty means the evaluation failed and "0" that no violation has come in yet; both are worth
    // another try.
    for (auto end = std::chrono::steady_clock::now() + 60s;
         (violations.empty() || violations == "0") && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      violations = run_js("String(window.__violations)");
    }
    EXPECT_EQ(violations, "1");

    app.minimize("main");
    app.unminimize_and_focus("main");
    // Closing the main window ends the loop.
    app.destroy_window("main");
  });
  app.run();
  worker.join();
  EXPECT_FALSE(app.has_window("main"));
  std::atomic<bool> ran{false};
  // A second thread is needed here: on the main thread the call is refused even while the loop
  // could run, as checked above, and would prove nothing about the ended loop.
  std::thread late([&] { EXPECT_FALSE(app.run_on_main_blocking([&] { ran = true; })); });
  late.join();
  EXPECT_FALSE(ran) << "after the loop there is no main thread to hand work to";
}

}  // namespace
}  // namespace tervalon::desktop
