#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <thread>

#include "tervalon/base/text.h"
#include "tervalon/input/actions.h"

namespace tervalon::input::actions {
namespace {

// Long enough for a locker or systemd to answer.
constexpr std::chrono::seconds kCommandLimit{10};

std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  return fmt::format("{} {}", program, fmt::join(args, " "));
}

// Runs the program and waits; success when it exits 0 within the limit.
Status run_checked(CommandRunner& runner, const std::string& program,
                   const std::vector<std::string>& args) {
  auto status = runner.run(program, args, kCommandLimit);
  if (!status) return std::unexpected(status.error());
  if (!*status) return fail("{} did not finish within {} s", command_line(program, args), kCommandLimit.count());
  if (**status != 0) return fail("{} exited with status {}", command_line(program, args), **status);
  return {};
}

}  // namespace

Status run(const std::string& program, const std::vector<std::string>& args,
           CommandRunner& runner) {
  return runner.start(program, args);
}

namespace {

// Short questions to the session: each either answers at once or counts as "no".
constexpr std::chrono::milliseconds kQueryLimit{2000};

bool answers(CommandRunner& runner, const std::string& program, const std::vector<std::string>& args,
             const std::function<bool(std::string_view)>& yes) {
  auto out = runner.output(program, args, kQueryLimit);
  return out && out->status == 0 && yes(out->text);
}

}  // namespace

bool screen_locked(CommandRunner& runner) {
  const char* id = std::getenv("XDG_SESSION_ID");
  const std::string session = id && *id ? id : "auto";
  if (answers(runner, "loginctl", {"show-session", session, "-p", "LockedHint", "--value"},
              [](std::string_view t) { return text::trim_ascii_space(t) == "yes"; })) {
    return true;
  }
  struct Saver {
    const char* name;
    const char* path;
  };
  const std::array<Saver, 4> savers = {{
      {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
      {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
      {"org.mate.ScreenSaver", "/org/mate/ScreenSaver"},
      {"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver"},
  }};
  for (const Saver& s : savers) {
    if (answers(runner, "dbus-send",
                {"--session", "--print-reply", fmt::format("--dest={}", s.name), s.path,
                 fmt::format("{}.GetActive", s.name)},
                [](std::string_view t) { return t.find("boolean true") != std::string_view::npos; })) {
      return true;
    }
  }
  return answers(runner, "xscreensaver-command", {"-time"},
                 [](std::string_view t) { return t.find("screen locked") != std::string_view::npos; });
}

bool x11_session() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return display && *display && !(wayland && *wayland) && !(type && std::string_view(type) == "wayland");
}

Status lock_screen(CommandRunner& runner, LockTiming timing, bool x11) {
  // A locker's exit status only says that the request was passed on (logind answers 0 where no
  // locker listens), so the lock counts once the session says the screen is locked.
  struct Attempt {
    const char* program;
    std::vector<std::string> args;
  };
  const std::array<Attempt, 2> lockers = {{
      {"xdg-screensaver", {"lock"}},
      {"loginctl", {"lock-session"}},
  }};
  std::optional<Error> last;
  for (const Attempt& a : lockers) {
    auto status = runner.run(a.program, a.args, kCommandLimit);
    if (!status) {
      last = std::move(status.error());
      continue;
    }
    if (*status && **status != 0) {
      last = Error(fmt::format("{} exited with status {}", command_line(a.program, a.args), **status));
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + timing.confirm_limit;
    for (;;) {
      if (screen_locked(runner)) return {};
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(timing.confirm_interval);
    }
    last = Error(fmt::format("{} did not lock the screen", command_line(a.program, a.args)));
  }
  // Nothing locked it: at least the display goes dark, but that is no lock, and not reported
  // as one. Only an X session's server can do that: Xwayland has no DPMS, yet xset exits 0.
  const Attempt dark{"xset", {"dpms", "force", "off"}};
  if (x11 && run_checked(runner, dark.program, dark.args)) {
    return fail(Error("could not lock the screen",
                      Error(fmt::format("{}; the display was switched off", last->to_string()))));
  }
  return fail(Error("could not lock the screen", std::move(*last)));
}

Status restart(CommandRunner& runner) {
  const std::vector<std::string> args = {"reboot"};
  auto status = runner.run("systemctl", args, kCommandLimit);
  if (!status) return std::unexpected(status.error());
  // Still waiting (for a password prompt, say): nothing is known to have happened.
  if (!*status) {
    return fail("{} did not finish within {} s", command_line("systemctl", args),
                kCommandLimit.count());
  }
  if (**status != 0) return fail("{} exited with status {}", command_line("systemctl", args), **status);
  return {};
}

Result<std::string> open_task_manager(CommandRunner& runner) {
  struct Monitor {
    const char* program;
    std::vector<std::string> args;
    const char* name;
  };
  const std::array<Monitor, 7> monitors = {{
      {"gnome-system-monitor", {}, "System Monitor"},
      {"plasma-systemmonitor", {}, "System Monitor"},
      {"mate-system-monitor", {}, "System Monitor"},
      {"xfce4-taskmanager", {}, "Task Manager"},
      {"lxtask", {}, "Task Manager"},
      {"ksysguard", {}, "KSysGuard"},
      {"x-terminal-emulator", {"-e", "top"}, "top"},
  }};
  for (const Monitor& m : monitors) {
    if (runner.start(m.program, m.args)) return std::string(m.name);
  }
  return fail("no system monitor is installed");
}

}  // namespace tervalon::input::actions
