#pragma once

// The application's windows (GTK 3 + WebKitGTK), its page server and its runtime, as the shell
// and the bridge see them through AppHandle.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ui_host/app.h"
#include "ui_host/assets.h"
#include "ui_host/dialogs.h"
#include "ui_host/picture_window.h"
#include "ui_host/server.h"
#include "ui_host/updater.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tervalon::desktop {

struct GtkAppOptions {
  AssetTable assets;
  // Load the page from this origin instead of the embedded files (a development server).
  std::optional<std::string> dev_server;
  // The page server's port; 0 lets the system pick (always, except with a development server).
  std::uint16_t server_port = 0;
  int runtime_threads = 4;
  int blocking_threads = 4;
  // Self-update; the default finds no update and fetches nothing.
  updates::Settings updates;
};

class GtkApp final : public AppHandle {
 public:
  // Call on the thread that becomes the main thread, after gtk_init_check succeeded.
  explicit GtkApp(GtkAppOptions options);
  ~GtkApp() override;

  // Starts the page server and the runtime.
  Status start();
  // The window "main": created, loading its page, not yet shown.
  Status create_main_window();
  void show_main_window();
  // Runs the GTK main loop until the main window closes or quit() is called.
  void run();
  void quit();
  // Ends the loop; the caller then starts the program again (the page's restart command).
  void request_restart();
  bool restart_requested() const { return restart_; }
  // Replaces the main window's dialogs (tests script them). Main thread.
  void set_dialogs(std::unique_ptr<dialogs::Dialogs> dialogs);
  // Stops the page server, the runtime and the blocking pool (before the application that
  // their tasks use goes away). Idempotent.
  void shutdown();

  UiServer& server() { return server_; }
  // The address a window loads, token included; empty for an unknown label.
  std::string window_url(std::string_view label);
  void set_command_handler(CommandHandler* handler) { server_.set_command_handler(handler); }
  // The web view of a window (main thread); null for an unknown label.
  WebKitWebView* web_view(std::string_view label);

  // AppHandle
  void emit(std::string_view event, const Json& payload) override;
  void run_on_main(std::function<void()> fn) override;
  Status run_on_main_blocking(std::function<void()> fn) override;
  bool on_main_thread() const override;
  bool has_window(std::string_view label) override;
  void minimize(std::string_view label) override;
  void unminimize_and_focus(std::string_view label) override;
  std::vector<Monitor> monitors() override;
  Status create_window(const WindowSpec& spec) override;
  void destroy_window(std::string_view label) override;
  boost::asio::any_io_executor executor() override;
  boost::asio::thread_pool& blocking() override;
  std::expected<std::shared_ptr<picture::Sink>, std::string> open_picture(
      std::uint64_t tab, picture::Callbacks callbacks) override;

  struct Window;

 private:
  Status make_window(const WindowSpec& spec, bool main);
  void serve_plugin(Call& call);
  void serve_updater(Call& call);
  void accept_file_drops(Window& w);
  void forget_window(const std::string& label);
  bool is_app_uri(const char* uri) const;

  GtkAppOptions options_;
  std::thread::id main_thread_;
  UiServer server_;
  boost::asio::io_context runtime_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> runtime_threads_;
  boost::asio::thread_pool blocking_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::string page_origin_;
  std::atomic<bool> loop_ended_{false};
  bool running_ = false;
  bool restart_ = false;
  std::unique_ptr<dialogs::Dialogs> dialogs_;
  dialogs::OneAtATime dialog_gate_;
  // Every view's engine state, in memory only (no disk cache, no storage on disk).
  WebKitWebContext* web_context_ = nullptr;
  std::shared_ptr<updates::Updater> updater_;
  // The main window's pictures, or why it has none; opened from the runtime's threads.
  std::mutex pictures_mu_;
  std::shared_ptr<picture::PictureWindow> pictures_;
  std::string no_pictures_ = "the main window is not open";
};

}  // namespace tervalon::desktop
