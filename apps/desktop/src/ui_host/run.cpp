#include "ui_host/run.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "tervalon/base/log.h"
#include "ui_host/application.h"
#include "ui_host/gtk_app.h"
#include "ui_host/product.h"
#include "ui_host/restart.h"
#include "ui_host/test_hooks.h"
#include "ui_host/updater.h"

namespace tervalon::desktop {

namespace {

int stop_with(const std::string& why) {
  std::fprintf(stderr, "error while running Tervalon: %s\n", why.c_str());
  return 1;
}

// The window loop with the application in it; `restart` tells whether the page asked for a
// restart.
int run_windows(int argc, char** argv, const std::vector<std::string>& args,
                const std::filesystem::path& executable, const ApplicationFactory& make_application,
                bool& restart);

}  // namespace

int run(int argc, char** argv, const ApplicationFactory& make_application) {
  log::init();
  std::vector<std::string> args(argv, argv + argc);
  const auto executable = own_executable();
  bool restart = false;
  if (int status = run_windows(argc, argv, args, executable, make_application, restart);
      status != 0 || !restart)
    return status;
  // Everything is closed and saved: the same program, with the same arguments, takes over.
  auto s = restart_process(executable, args);
  return stop_with(s.error().to_string());
}

namespace {

int run_windows(int argc, char** argv, const std::vector<std::string>& args,
                const std::filesystem::path& executable, const ApplicationFactory& make_application,
                bool& restart) {
  auto logger = log::get("desktop");

  g_set_prgname(std::string(product::program).c_str());
  g_set_application_name(std::string(product::name).c_str());
  if (!gtk_init_check(&argc, &argv)) return stop_with("cannot open the display");

  GtkAppOptions options;
  options.assets = program_assets();
  options.updates = updates::build_settings(executable);
#ifdef TERVALON_DEV_SERVER
  // Development builds can take the page from the frontend's development server instead; it
  // forwards /bridge to the page server, which then listens on the port after it.
  if (const char* v = std::getenv("TERVALON_DEV_SERVER"); v && std::string(v) == "1") {
    options.dev_server = "http://127.0.0.1:1420";
    options.server_port = 1421;
  }
#endif
  GtkApp app(std::move(options));
  if (auto s = app.start(); !s) return stop_with(s.error().to_string());
  if (auto s = app.create_main_window(); !s) return stop_with(s.error().to_string());
#ifdef TERVALON_TEST_HOOKS
  if (auto scripted = test_hooks::scripted_dialogs()) app.set_dialogs(std::move(scripted));
#endif

  auto application = make_application(app, args);
  if (!application) return stop_with(application.error().to_string());
  CommandHandler* commands = &(*application)->commands();

#ifdef TERVALON_TEST_HOOKS
  std::unique_ptr<CommandHandler> test_commands;
  if (test_hooks::active()) {
    test_commands = test_hooks::wrap_commands(app, *commands);
    commands = test_commands.get();
  }
#endif
  app.set_command_handler(commands);
#ifdef TERVALON_TEST_HOOKS
  if (auto s = test_hooks::publish_main_url(app.window_url("main")); !s)
    return stop_with(s.error().to_string());
#endif

  app.show_main_window();
  logger->info("{} {} running", product::name, product::version);
  app.run();
  (*application)->shutdown();
  // Nothing may call into the application once it goes away.
  app.shutdown();
  restart = app.restart_requested();
  return 0;
}

}  // namespace

}  // namespace tervalon::desktop
