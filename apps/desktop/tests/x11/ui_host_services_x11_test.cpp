// The main window's services on the test display: real GTK dialogs opened by the page's commands,
// and files dragged onto the web view by the pointer, which reach the page as paths.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "ui_host/gtk_app.h"

#include "private_server.h"
#include "test_util.h"

namespace tervalon::desktop {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

using test::sh;

using test::on_main;

// The condition is tried once more after the deadline, so a change during the last sleep still
// counts, and a limit of zero still gives one try. The limit does not interrupt a call to f that
// is itself slow.
template <class F>
bool wait_for(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// The main window's bridge as its page has it: a WebSocket with the window's token.
class Bridge {
 public:
  // Must run on a worker while the loop is running, because the address is fetched through
  // on_main. Connecting and the handshake are synchronous and throw on failure.
  explicit Bridge(GtkApp& app) {
    std::string url = on_main(app, [&] { return app.window_url("main"); });
    // Takes everything behind "t=": an address ending in "?t=abc" gives "abc".
    std::string token = url.substr(url.find("t=") + 2);
    std::string host = "127.0.0.1:" + std::to_string(app.server().port());
    asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), app.server().port());
    beast::get_lowest_layer(ws_).connect(at);
    // The decorator adds the Origin header a browser would send, so it has to be set before the
    // handshake. It holds its own copy of host because the stream keeps it after this constructor
    // has returned.
    ws_.set_option(websocket::stream_base::decorator([host](websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://" + host);
    }));
    ws_.handshake(host, "/bridge?t=" + token);
  }
  // Sends one text message and does not wait. The id comes back in the reply, which is how a test
  // tells which call was answered.
  void call(std::uint64_t id, const std::string& cmd, Json args) {
    Json m = {{"t", "call"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
    ws_.text(true);
    ws_.write(asio::buffer(m.dump()));
  }
  // The next reply, waiting at most `limit`.
  std::optional<Json> reply(std::chrono::milliseconds limit) {
    // A read that outlasts its time limit stays in progress, and the next call carries on with it.
    // A second read beside it is not allowed on a Beast stream.
    if (!pending_) {
      pending_.emplace();
      ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) { *pending_ = ec; done_ = true; });
    }
    // A context that ran out of work stays stopped, and without the restart the next run_for would
    // return at once. run_for itself returns as soon as the read's handler has run, so the limit
    // is used up only when nothing arrives.
    ioc_.restart();
    ioc_.run_for(limit);
    if (!done_) return std::nullopt;
    done_ = false;
    // A failed read and a timeout look the same to the caller. After a failure the state is
    // cleared, so a later call starts a new read.
    bool ok = !pending_->failed();
    pending_.reset();
    if (!ok) return std::nullopt;
    Json j = Json::parse(beast::buffers_to_string(buffer_.data()));
    // Beast appends to the buffer; without this the next message would be parsed together with
    // this one.
    buffer_.consume(buffer_.size());
    return j;
  }

 private:
  // Declared before the stream that runs on it, so that it is also destroyed after it.
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_{ioc_};
  beast::flat_buffer buffer_;
  // Set while a read is in progress, and then holds its result; done_ tells whether the handler
  // has filled it in.
  std::optional<beast::error_code> pending_;
  bool done_ = false;
};

// A top-level window of this process with that title (main thread).
GtkWindow* window_titled(const std::string& title) {
  // Hidden windows are passed over, and the last match wins if several share the title. Only the
  // list is freed: the window is borrowed from GTK, so the pointer is good only while the dialog
  // exists.
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WINDOW(w->data);
  }
  g_list_free(all);
  return found;
}

// Searches the widget tree depth first and returns the first button whose whole label matches, or
// null. The child list is a fresh one and is freed at each level; the widgets in it still belong
// to their container.
GtkWidget* button_labelled(GtkWidget* root, const std::string& label) {
  if (GTK_IS_BUTTON(root)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(root));
    if (l && label == l) return root;
  }
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(root)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* k = kids; k && !found; k = k->next) found = button_labelled(GTK_WIDGET(k->data), label);
    g_list_free(kids);
  }
  return found;
}

// Builds the complete reply, so a comparison also fails on a wrong id or an extra field. A reply()
// that timed out is an empty optional and equals none of these.
Json reply_ok(std::uint64_t id, Json value) {
  return {{"t", "reply"}, {"id", id}, {"ok", true}, {"value", std::move(value)}};
}

// An Xvfb of this process's own, stopped when the process ends (GTK keeps its connection).
bool start_private_display() {
  // A function-local static: later calls in the process share the one server, and a failed start
  // is not tried again.
  static auto server =
      tervalon::x11::testing::PrivateServer::start_with({"-screen", "0", "1600x1200x24"});
  if (server) ::setenv("DISPLAY", server->name().c_str(), 1);
  return server.has_value();
}

// SetUp leaves the application with its main window shown but its loop not running. A test passes
// its steps to drive(), which runs the loop on the test's thread and the steps on a worker;
// run_js, page_loaded and Bridge all hand work to that loop and so belong inside the steps.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (private_display_) {
      // The pointer drives this test: no other test's windows or pointer may be on its screen.
      if (gdk_display_get_default())
        GTEST_SKIP() << "needs a display of its own: run it in a process of its own (ctest does)";
      // DISPLAY has to be changed before gtk_init_check below opens the display. Once GTK has a
      // default display, a new value would come too late, hence the skip above.
      ASSERT_TRUE(start_private_display()) << "Xvfb did not start";
    }
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    // The process id keeps tests that run in parallel apart; the removal clears what an earlier
    // process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("tervalon-services-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    app_ = std::make_unique<GtkApp>(GtkAppOptions{.assets = program_assets()});
    ASSERT_TRUE(app_->start());
    ASSERT_TRUE(app_->create_main_window());
    app_->show_main_window();
  }
  void TearDown() override {
    // gtest calls TearDown after a skipped or failed SetUp too, when app_ may still be null;
    // reset() accepts that.
    app_.reset();
    fs::remove_all(dir_);
  }

  // Runs `steps` on a worker while the window loop runs here; the main window closes after.
  template <class F>
  void drive(F steps) {
    // An ASSERT that fails inside the steps returns only from the steps, so the window is still
    // destroyed and run() below still comes to its end.
    std::thread worker([&] {
      steps();
      app_->destroy_window("main");
    });
    app_->run();
    worker.join();
  }

  // Blocks the worker until the main loop delivers the script's value as text, or an empty string
  // if the script failed. The wait keeps the promise and the script text alive for the callback,
  // and on the main thread it would never end.
  std::string run_js(const std::string& js) {
    std::promise<std::string> result;
    auto f = result.get_future();
    on_main(*app_, [&] {
      webkit_web_view_evaluate_javascript(
          app_->web_view("main"), js.c_str(), -1, nullptr, nullptr, nullptr,
          +[](GObject* view, GAsyncResult* r, gpointer data) {
            auto* p = static_cast<std::promise<std::string>*>(data);
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), r, nullptr);
            char* text = v ? jsc_value_to_string(v) : nullptr;
            p->set_value(text ? text : "");
            g_free(text);
            if (v) g_object_unref(v);
          },
          &result);
    });
    return f.get();
  }

  bool page_loaded() {
    return wait_for([&] {
      return on_main(*app_, [&] { return !webkit_web_view_is_loading(app_->web_view("main")); });
    }, 30s);
  }

  fs::path dir_;
  std::unique_ptr<GtkApp> app_;
  // Read at the start of SetUp, so a derived fixture must set it before calling the base version.
  bool private_display_ = false;
};

class DropTest : public ServicesTest {
 protected:
  void SetUp() override {
    private_display_ = true;
    ServicesTest::SetUp();
  }
};

// Each reply is taken before the next call is sent, so the ids 1 to 5 come back in order on the
// one socket.
TEST_F(ServicesTest, ThePageOpensRealDialogsOverTheMainWindow) {
  fs::path chosen = dir_ / "Tervalon address book.json";
  // The file has to exist before the chooser lists the folder, or it could not be selected.
  std::ofstream(chosen) << "[]";
  drive([&] {
    Bridge page(*app_);

    // A file chooser over the main window; the user picks a file.
    page.call(1, "plugin:dialog|open",
              {{"options", {{"title", "Pick a test file"},
                            {"filters", {{{"name", "Address book"}, {"extensions", {"json"}}}}},
                            {"defaultPath", dir_.string()}}}});
    GtkWindow* chooser = nullptr;
    // The dialog appears some time after the call was sent. The assignment inside the condition
    // keeps the window that ended the wait.
    ASSERT_TRUE(wait_for([&] { return (chooser = on_main(*app_, [] { return window_titled("Pick a test file"); })); }, 60s));
    on_main(*app_, [&] {
      EXPECT_TRUE(GTK_IS_FILE_CHOOSER(chooser));
      EXPECT_EQ(gtk_window_get_transient_for(chooser), GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(app_->web_view("main")))));
      EXPECT_TRUE(gtk_window_get_modal(chooser));
      // The list is the caller's to free, the filters in it stay the chooser's. A count of 1 shows
      // that nothing was added to the page's one filter.
      GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
      EXPECT_EQ(g_slist_length(filters), 1u);
      g_slist_free(filters);
      gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), chosen.c_str());
    });
    // The chooser selects once it has read the folder.
    EXPECT_TRUE(wait_for([&] {
      return on_main(*app_, [&] {
        char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        bool ok = f && chosen == f;
        g_free(f);
        return ok;
      });
    }, 60s));
    // Stands for the user pressing the accept button; the page must get the full path as a string.
    on_main(*app_, [&] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); });
    EXPECT_EQ(page.reply(60s), reply_ok(1, chosen.string()));

    // Closed without a choice: nothing.
    page.call(2, "plugin:dialog|save", {{"options", {{"title", "Save a test file"}, {"defaultPath", "Tervalon address book.json"}}}});
    ASSERT_TRUE(wait_for([&] { return (chooser = on_main(*app_, [] { return window_titled("Save a test file"); })); }, 60s));
    // A defaultPath without a folder shows up as the suggested name. gtk_window_close acts like
    // the window's close button, so no response is chosen and the page gets null.
    on_main(*app_, [&] {
      char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
      EXPECT_STREQ(name, "Tervalon address book.json");
      g_free(name);
      gtk_window_close(chooser);
    });
    EXPECT_EQ(page.reply(60s), reply_ok(2, nullptr));

    // A question with the page's own labels; its text is shown as typed, markup and all.
    const std::string text = "<b>Ana & Bo</b> wants to connect";
    page.call(3, "plugin:dialog|confirm", {{"message", text}, {"title", "Test question"}, {"kind", "warning"},
                                           {"okLabel", "Allow"}, {"cancelLabel", "Decline"}});
    GtkWindow* box = nullptr;
    ASSERT_TRUE(wait_for([&] { return (box = on_main(*app_, [] { return window_titled("Test question"); })); }, 60s));
    // With markup on, the tags would vanish from the text and the bare "&" would not parse. The
    // flag starts as TRUE so that a property left unread fails the check. g_object_get hands out a
    // copy of the text, which is freed here.
    on_main(*app_, [&] {
      ASSERT_TRUE(GTK_IS_MESSAGE_DIALOG(box));
      gchar* shown = nullptr;
      gboolean markup = TRUE;
      GtkMessageType type;
      g_object_get(box, "text", &shown, "use-markup", &markup, "message-type", &type, nullptr);
      EXPECT_STREQ(shown, text.c_str());
      EXPECT_FALSE(markup);
      EXPECT_EQ(type, GTK_MESSAGE_WARNING);
      g_free(shown);
      GtkWidget* decline = button_labelled(GTK_WIDGET(box), "Decline");
      ASSERT_TRUE(decline);
      EXPECT_TRUE(button_labelled(GTK_WIDGET(box), "Allow"));
      gtk_button_clicked(GTK_BUTTON(decline));
    });
    EXPECT_EQ(page.reply(60s), reply_ok(3, false));
    EXPECT_FALSE(on_main(*app_, [] { return window_titled("Test question"); })) << "the dialog is gone";

    // This build has no update endpoint: no update, and so nothing to install.
    page.call(4, "plugin:updater|check", Json::object());
    EXPECT_EQ(page.reply(60s), reply_ok(4, nullptr));
    page.call(5, "plugin:updater|download_and_install", {{"onEvent", {{"__channel", 9}}}});
    // A refused call has "error" in place of "value", so reply_ok does not fit here.
    EXPECT_EQ(page.reply(60s), (Json{{"t", "reply"}, {"id", 5}, {"ok", false}, {"error", "there is no update to install"}}));
  });
}

TEST_F(DropTest, FilesDroppedOnTheViewReachThePageAsPaths) {
  // Names with spaces and letters beyond ASCII.
  const std::vector<fs::path> files = {dir_ / "report 2026 final.pdf", dir_ / "Ärger über ß — 日本.txt"};
  for (const auto& f : files) std::ofstream(f) << "x";

  drive([&] {
    ASSERT_TRUE(page_loaded());
    // Kept for the end of the test: had the view opened a dropped file, its address would have
    // changed.
    const std::string start = on_main(*app_, [&] { return std::string(webkit_web_view_get_uri(app_->web_view("main"))); });

    // The page hears "drag-drop" on a bridge socket of its own.
    run_js(R"(window.__drops = [];
      const ws = new WebSocket(`ws://${location.host}/bridge?t=${new URLSearchParams(location.search).get('t')}`);
      ws.onopen = () => ws.send(JSON.stringify({t: 'call', id: 1, cmd: 'plugin:event|listen', args: {event: 'drag-drop'}}));
      ws.onmessage = (e) => { const m = JSON.parse(e.data); if (m.t === 'reply') window.__listening = true;
                              if (m.t === 'event') window.__drops.push(m.payload); };
      0)");
    // The flag is set by the reply to the listen call. A drag begun before that could lose its
    // first event.
    ASSERT_TRUE(wait_for([&] { return run_js("String(window.__listening === true)") == "true"; }, 60s));

    // A window that offers the two files as a drag, beside the main window.
    struct Spot { int x, y; };
    GtkWidget* win = nullptr;
    auto [source, target] = on_main(*app_, [&] {
      win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(win), "drag source");
      gtk_window_set_default_size(GTK_WINDOW(win), 120, 120);
      GtkWidget* box = gtk_event_box_new();
      gtk_container_add(GTK_CONTAINER(win), box);
      GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
      gtk_drag_source_set(box, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
      // GTK asks for the data long after this lambda has returned, so the list lives on the heap.
      // The signal connection owns it and deletes it when the handler goes away.
      auto* uris = new std::vector<std::string>;
      for (const auto& f : files) {
        // The URI form percent-encodes the names, for instance "report%202026%20final.pdf", while
        // the page is expected to get the plain path back.
        gchar* u = g_filename_to_uri(f.c_str(), nullptr, nullptr);
        uris->push_back(u);
        g_free(u);
      }
      g_signal_connect_data(box, "drag-data-get",
                            G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
                              // GTK wants an array that ends in null. It copies the strings, so
                              // the pointers only have to last for this call.
                              auto* list = static_cast<std::vector<std::string>*>(p);
                              std::vector<gchar*> v;
                              for (auto& u : *list) v.push_back(u.data());
                              v.push_back(nullptr);
                              gtk_selection_data_set_uris(data, v.data());
                            }),
                            uris, +[](gpointer p, GClosure*) { delete static_cast<std::vector<std::string>*>(p); },
                            static_cast<GConnectFlags>(0));
      gtk_window_move(GTK_WINDOW(win), 0, 0);
      gtk_widget_show_all(win);
      GtkWidget* main = gtk_widget_get_toplevel(GTK_WIDGET(app_->web_view("main")));
      gtk_window_move(GTK_WINDOW(main), 300, 0);
      // The source spot is the middle of the 120 by 120 window at 0, 0. The target lies 460 to the
      // right of the main window's left edge at 300 and 310 down, so at 760, 310.
      return std::pair{Spot{60, 60}, Spot{300 + 460, 310}};
    });
    // Both windows shown where they were put.
    ASSERT_TRUE(wait_for([&] {
      return on_main(*app_, [&] {
        GdkWindow* from = gtk_widget_get_window(win);
        GdkWindow* to = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(app_->web_view("main"))));
        if (!from || !to || !gdk_window_is_viewable(from) || !gdk_window_is_viewable(to)) return false;
        // Starting at -1 keeps an origin that was never filled in from passing for 0, 0.
        int fx = -1, fy = -1, tx = -1, ty = -1;
        gdk_window_get_origin(from, &fx, &fy);
        gdk_window_get_origin(to, &tx, &ty);
        return fx == 0 && fy == 0 && tx == 300 && ty == 0;
      });
    }, 60s));

    // xdotool inherits DISPLAY and so moves the pointer of the private server. sh returns when the
    // command has ended, which keeps the steps in order.
    auto pointer = [](const std::string& what) { sh("xdotool " + what); };
    pointer("mousemove " + std::to_string(source.x) + " " + std::to_string(source.y));
    std::this_thread::sleep_for(200ms);
    pointer("mousedown 1");
    // GTK starts a drag only once the pointer has moved some way with the button down, so the path
    // is walked in small steps: from 60, 60 first to 95, 72 and at the end exactly to 760, 310.
    // Multiplying before dividing keeps the rounding from adding up.
    for (int i = 1; i <= 20; ++i) {
      int x = source.x + (target.x - source.x) * i / 20, y = source.y + (target.y - source.y) * i / 20;
      pointer("mousemove " + std::to_string(x) + " " + std::to_string(y));
      std::this_thread::sleep_for(40ms);
    }
    // A last small move inside the view puts the drop at 765, 315, which is 465, 315 in the view's
    // own coordinates.
    pointer("mousemove " + std::to_string(target.x + 5) + " " + std::to_string(target.y + 5));
    std::this_thread::sleep_for(300ms);
    pointer("mouseup 1");

    Json drops;
    ASSERT_TRUE(wait_for([&] {
      drops = Json::parse(run_js("JSON.stringify(window.__drops)"));
      return !drops.empty() && drops.back()["type"] == "drop";
    }, 60s)) << drops.dump();
    Json paths = Json::array();
    for (const auto& f : files) paths.push_back(f.string());
    EXPECT_EQ(drops.front()["type"], "enter") << drops.dump();
    EXPECT_EQ(drops.front()["paths"], paths);
    EXPECT_EQ(drops.back()["paths"], paths);
    // In the view's own coordinates (the window stands at 300, 0).
    EXPECT_EQ(drops.back()["position"], (Json{{"x", target.x + 5 - 300}, {"y", target.y + 5}}));
    // GTK emits drag-leave on the receiving widget before a drop as well, so that signal alone
    // must not reach the page as a leave.
    for (const auto& d : drops) EXPECT_NE(d["type"], "leave") << "a drop is no leave: " << drops.dump();

    // Dragged in and out again: the page hears the leave, and nothing is dropped.
    run_js("window.__drops = []; 0");
    pointer("mousemove " + std::to_string(source.x) + " " + std::to_string(source.y));
    std::this_thread::sleep_for(200ms);
    pointer("mousedown 1");
    // Out to the target and back in quarters: step 5 is at 235, 122, still left of the main window
    // at 300, and step 10 at 410, 185 is inside it. The way back leaves the view between the same
    // two points, and the button is released over the source.
    for (int i : {5, 10, 15, 20, 15, 10, 5, 0}) {
      int x = source.x + (target.x - source.x) * i / 20, y = source.y + (target.y - source.y) * i / 20;
      pointer("mousemove " + std::to_string(x) + " " + std::to_string(y));
      std::this_thread::sleep_for(60ms);
    }
    pointer("mouseup 1");
    ASSERT_TRUE(wait_for([&] {
      drops = Json::parse(run_js("JSON.stringify(window.__drops)"));
      return !drops.empty() && drops.back()["type"] == "leave";
    }, 60s)) << drops.dump();
    EXPECT_EQ(drops.front()["type"], "enter") << drops.dump();
    for (const auto& d : drops) EXPECT_NE(d["type"], "drop") << drops.dump();

    // Gives a wrongly started navigation time to show before the address is compared.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(on_main(*app_, [&] { return std::string(webkit_web_view_get_uri(app_->web_view("main"))); }), start)
        << "the view did not open the file";
    // The flag lives in the page's window object, so a reload would have cleared it even if the
    // address were the same.
    EXPECT_EQ(run_js("String(window.__listening)"), "true") << "the same page is still there";
  });
}

}  // namespace
}  // namespace tervalon::desktop
