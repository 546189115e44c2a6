#include "files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tervalon/base/random.h"
#include "tervalon/base/encoding.h"

namespace tervalon::server::files {

namespace fs = std::filesystem;

namespace {

Error sys_error(std::string what, int err) {
  return Error(std::strerror(err)).context(std::move(what));
}

}  // namespace

Status ensure_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) return fail("state folder {} is not a folder", dir.string());
    return {};
  }
  fs::create_directories(dir.parent_path().empty() ? fs::path(".") : dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(sys_error(fmt::format("could not create state folder {}", dir.string()), errno));
  return {};
}

Result<std::optional<std::string>> read_optional(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(sys_error(fmt::format("could not open {}", path.string()), errno));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(sys_error(fmt::format("could not read {}", path.string()), err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

Status write_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  auto suffix = random::bytes(6);
  fs::path temp = dir / (path.filename().string() + ".tmp-" + encoding::hex_encode(suffix));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(sys_error(fmt::format("could not create {}", temp.string()), errno));
  auto cleanup = [&](std::string what, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(sys_error(std::move(what), err));
  };
  // The umask may have narrowed the mode; make it exact.
  if (::fchmod(fd, mode) != 0) return cleanup(fmt::format("could not set mode of {}", temp.string()), errno);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(fmt::format("could not write {}", temp.string()), errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return cleanup(fmt::format("could not sync {}", temp.string()), errno);
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(sys_error(fmt::format("could not replace {}", path.string()), err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

fs::path default_state_dir() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) return fs::path(xdg) / "tervalon-server";
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".local" / "state" / "tervalon-server";
  return fs::path("tervalon-server-state");
}

}  // namespace tervalon::server::files
