#include <fmt/format.h>

#include <array>

#include "tervalon/input/actions.h"

namespace tervalon::input::actions {
namespace {

// Long enough for a locker or systemd to answer; a locker that keeps running counts as locked.
constexpr std::chrono::seconds kCommandLimit{10};

std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  return fmt::format("{} {}", program, fmt::join(args, " "));
}

// Runs the program and waits; success when it exits 0 or is still running at the limit.
Status run_checked(CommandRunner& runner, const std::string& program,
                   const std::vector<std::string>& args) {
  auto status = runner.run(program, args, kCommandLimit);
  if (!status) return std::unexpected(status.error());
  if (*status && **status != 0) {
    return fail("{} exited with status {}", command_line(program, args), **status);
  }
  return {};
}

}  // namespace

Status run(const std::string& program, const std::vector<std::string>& args,
           CommandRunner& runner) {
  return runner.start(program, args);
}

Status lock_screen(CommandRunner& runner) {
  // The desktop's own locker first (its exit status says whether it locked), then logind's
  // lock signal, and last the display switched off, as a display sleep would.
  struct Attempt {
    const char* program;
    std::vector<std::string> args;
  };
  const std::array<Attempt, 3> attempts = {{
      {"xdg-screensaver", {"lock"}},
      {"loginctl", {"lock-session"}},
      {"xset", {"dpms", "force", "off"}},
  }};
  Status last;
  for (const Attempt& a : attempts) {
    last = run_checked(runner, a.program, a.args);
    if (last) return last;
  }
  return std::unexpected(last.error().context("could not lock the screen"));
}

Status restart(CommandRunner& runner) { return run_checked(runner, "systemctl", {"reboot"}); }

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
