/*
 * Checks the state folder and reads its files through private_files, and writes them here with
 * POSIX calls. Failures come back as error values. A caller such as load_or_create_identity runs
 * ensure_dir first, because write_atomic does not create the folder.
 */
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
#include "tervalon/base/private_files.h"

namespace tervalon::server::files {

namespace fs = std::filesystem;

namespace {

Error sys_error(std::string what, int err) {
  return Error(std::strerror(err)).context(std::move(what));
}

}  // namespace

Status ensure_dir(const fs::path& dir) {
  // The key and the bindings say who the server is and which key owns each device ID: a folder
  // that another user controls could swap either.
  auto exists = private_files::check_folder(dir);
  if (!exists) {
    if (exists.error().code == std::errc::not_a_directory)
      return fail("state folder {} is not a folder", dir.string());
    return fail(std::move(exists.error().text));
  }
  // False without an error means nothing is there yet, so the folders are made below.
  if (*exists) return {};
  if (auto made = private_files::make_folders(dir); !made) return fail(std::move(made.error().text));
  return {};
}

Result<std::optional<std::string>> read_optional(const fs::path& path) {
  auto content = private_files::read(path, /*follow_links=*/false);
  if (!content) return fail(std::move(content.error().text));
  return std::move(*content);
}

// Readers of path see the old content or the new, since only the rename touches the target.
Status write_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // Six random bytes give twelve hex digits; O_EXCL fails the open if that name is already taken.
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
  // write may take only part: if 4 of 10 bytes are accepted, the next call sends the remaining 6.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(fmt::format("could not write {}", temp.string()), errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The content must reach the disk before the rename, or a crash could leave path naming
  // incomplete data.
  if (::fsync(fd) != 0) return cleanup(fmt::format("could not sync {}", temp.string()), errno);
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    return fail(sys_error(fmt::format("could not replace {}", path.string()), err));
  }
  // Makes the rename itself durable; a failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

fs::path default_state_dir() {
  // A variable set to an empty string counts as unset.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) return fs::path(xdg) / "tervalon-server";
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".local" / "state" / "tervalon-server";
  return fs::path("tervalon-server-state");
}

}  // namespace tervalon::server::files
