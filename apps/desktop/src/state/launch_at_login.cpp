#include "state/launch_at_login.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "state/ids.h"

namespace tervalon::desktop::shell {
namespace {


// The program path as one argument of an Exec line: quoted where needed (quote, backquote,
// dollar and backslash escaped), then escaped as a desktop-entry string: backslashes and
// percent signs doubled.
Result<std::string> exec_argument(const std::string& path) {
  bool plain = !path.empty();
  for (char c : path) {
    if (c == '\n' || c == '\r' || c == '\0') {
      return fail("the program path cannot go into an autostart entry");
    }
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    plain = plain && safe;
  }
  if (plain) return path;
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<LaunchAtLogin> LaunchAtLogin::for_this_program(
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  std::filesystem::path base;
  if (auto x = env("XDG_CONFIG_HOME"); x && std::filesystem::path(*x).is_absolute()) {
    base = *x;
  } else if (auto h = env("HOME"); h && std::filesystem::path(*h).is_absolute()) {
    base = std::filesystem::path(*h) / ".config";
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return LaunchAtLogin(base / "autostart" / (std::string(kBundleId) + ".desktop"), program);
}

Result<std::string> LaunchAtLogin::entry_text() const {
  const std::string path = program_.string();
  auto program = exec_argument(path);
  if (!program) return fail(std::move(program.error()));
  std::string exec = *program + " " + std::string(kAutostartArg);
  if (path.find('%') != std::string::npos) {
    // GLib looks for the program before it turns "%%" back into "%", and finds none: such a path
    // goes to the shell as an argument instead, which runs it with the flag.
    exec = "/bin/sh -c " + *exec_argument(fmt::format("exec \"$0\" {}", kAutostartArg)) + " " +
           *program;
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tervalon\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec);
}

Result<bool> LaunchAtLogin::enabled() const {
  struct stat st;
  if (::lstat(entry_.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(os_error(errno));
}

Status LaunchAtLogin::set(bool on) const {
  if (!on) {
    if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
    return {};
  }
  auto text = entry_text();
  if (!text) return fail(std::move(text.error()));

  // The autostart folder (and any missing parent) owner-only, as XDG asks for new folders.
  std::filesystem::path sofar;
  for (const auto& part : entry_.parent_path()) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  }

  const auto tmp = entry_.parent_path() / (entry_.filename().string() + ".tmp");
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error(errno));
  // The mode must not depend on the umask.
  int err = ::fchmod(fd, 0644) == 0 ? 0 : errno;
  for (std::size_t done = 0; err == 0 && done < text->size();) {
    const ssize_t n = ::write(fd, text->data() + done, text->size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), entry_.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  }
  // The rename is only durable once the folder is synced.
  const int dir = ::open(entry_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(os_error(errno));
  err = ::fsync(dir) == 0 ? 0 : errno;
  ::close(dir);
  if (err != 0) return fail(os_error(err));
  return {};
}

}  // namespace tervalon::desktop::shell
