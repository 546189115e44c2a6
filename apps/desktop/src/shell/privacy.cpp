#include "shell/privacy.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "tervalon/base/log.h"
#include "tervalon/capture/capture.h"
#include "tervalon/input/system.h"

namespace tervalon::desktop::shell::privacy {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("shell"); }

// More monitors than any desk has; the labels are looked for up to here.
constexpr int kMaxCovers = 64;

std::string label(std::size_t i) { return fmt::format("{}{}", kLabelPrefix, i); }

void destroy_covers(AppHandle& app) {
  for (int i = 0; i < kMaxCovers; ++i) {
    if (app.has_window(label(i))) app.destroy_window(label(i));
  }
}

// Puts the covers up on the main thread; on failure none is left.
Status open_covers(AppHandle& app) {
  Status result;
  auto ran = app.run_on_main_blocking([&] {
    std::vector<Monitor> monitors = app.monitors();
    if (monitors.empty()) {
      result = fail("no monitor to cover");
      return;
    }
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      WindowSpec spec;
      spec.label = label(i);
      spec.title = std::string(kTitle);
      spec.fragment = "privacy";
      spec.frame = monitors[i];
      spec.privacy_cover = true;
      if (auto made = app.create_window(spec); !made) {
        destroy_covers(app);
        result = fail(fmt::format("{}{}", kUnavailable, made.error().to_string()));
        return;
      }
    }
  });
  if (!ran) return fail(ran.error());
  return result;
}

}  // namespace

Devices system_devices() {
  Devices d;
  d.block = [](std::function<void()> on_escape) {
    return input::actions::block_local_input(std::move(on_escape));
  };
  d.hide_from_capture = [](std::optional<std::string> title) {
    capture::set_hidden_windows(std::move(title));
  };
  d.tell_host = [](AppState& state) {
    std::shared_ptr<session::host::HostHandle> host = *state.host.lock();
    if (host) host->privacy_ended();
  };
  return d;
}

Status set(AppHandle& app, const std::shared_ptr<AppState>& state, std::uint64_t session, bool on,
           const Devices& devices) {
  if (app.on_main_thread()) {
    logger()->error("the privacy screen was switched from the main thread");
    return fail("the privacy screen cannot be switched from the main thread");
  }
  auto sessions = state->privacy.sessions.lock();
  if (!on) {
    if (sessions->erase(session) && sessions->empty()) stop(app, *state, devices);
    return {};
  }
  if (!sessions->empty()) {
    sessions->insert(session);
    return {};
  }

  // Weak: the block holds the callback, and the state holds the block.
  std::weak_ptr<AppState> weak = state;
  AppHandle* handle = &app;
  const std::uint64_t screen = state->privacy.screens.fetch_add(1) + 1;
  auto on_escape = [weak, handle, devices, screen] {
    if (auto s = weak.lock()) ended_here(*handle, *s, screen, devices);
  };
  auto block = devices.block(std::move(on_escape));
  if (!block) return fail(fmt::format("{}{}", kUnavailable, block.error().to_string()));

  if (auto covered = open_covers(app); !covered) return covered;  // the block ends here

  devices.hide_from_capture(std::string(kTitle));
  {
    auto slot = state->privacy.block.lock();
    *slot = std::move(*block);  // ends any block still there
  }
  sessions->insert(session);
  logger()->info("privacy screen up");
  return {};
}

void ended_here(AppHandle& app, AppState& state, std::uint64_t screen, const Devices& devices) {
  {
    // Held through stop, so that no session can put the screen up again in between and be left
    // in the set with the screen down.
    auto sessions = state.privacy.sessions.lock();
    if (sessions->empty() || state.privacy.screens.load() != screen) {
      logger()->info("an Escape from a privacy screen that is already down is ignored");
      return;
    }
    sessions->clear();
    stop(app, state, devices);
  }
  logger()->info("privacy screen ended at this computer");
  devices.tell_host(state);
}

void stop(AppHandle& app, AppState& state, const Devices& devices) {
  {
    auto slot = state.privacy.block.lock();
    slot->reset();  // joins the block's thread
  }
  close_windows(app);
  devices.hide_from_capture(std::nullopt);
}

void close_windows(AppHandle& app) {
  if (app.on_main_thread()) return destroy_covers(app);
  // Waited for, so that a screen put up right after finds the labels free.
  if (auto ran = app.run_on_main_blocking([&] { destroy_covers(app); }); !ran)
    logger()->warn("privacy windows: {}", ran.error().to_string());
}

}  // namespace tervalon::desktop::shell::privacy
