// The folders that receive copied files. Their root may sit in the shared temporary folder, so
// it is kept private to this user and nothing below it is ever followed through a link.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tervalon/base/log.h"
#include "tervalon/base/private_files.h"
#include "tervalon/services/clipboard_sync.h"
#include "tervalon/services/files.h"

namespace tervalon::session::files {

namespace fs = std::filesystem;

namespace {

// Deep enough for any path a receiver can create (4096 bytes), shallow enough for the stack.
constexpr int kMaxDepth = 2100;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Removes `name` inside the open folder `dir`: a folder with everything in it, anything else
// (a link included) by itself.
void remove_at(int dir, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name, 0);
    return;
  }
  if (depth < kMaxDepth) {
    const int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      DIR* d = ::fdopendir(sub);  // owns `sub` from here
      if (!d) {
        ::close(sub);
      } else {
        std::vector<std::string> names;
        while (auto* e = ::readdir(d)) {
          if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
        }
        for (const auto& n : names) remove_at(::dirfd(d), n.c_str(), depth + 1);
        ::closedir(d);
      }
    }
  }
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

namespace {

// The root, made if missing, opened without following a link and checked to be this user's
// private folder. One that others could have used is refused rather than mended: what they put
// in it, or took from it, cannot be undone.
Result<Fd> open_root(const fs::path& root) {
  const std::string shown = path_text(root);
  const bool made = ::mkdir(root.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return fail("can't create {}: {}", shown, std::strerror(errno));
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return fail("unsafe clipboard folder {}: not a folder of its own; remove it (rm {})", shown,
                private_files::shell_quoted(root));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("can't read {}: {}", shown, std::strerror(errno));
  if (st.st_uid != ::geteuid()) {
    return fail("unsafe clipboard folder {}: it belongs to another user; remove it (sudo rm -r {})",
                shown, private_files::shell_quoted(root));
  }
  if (made) {
    // The umask may have taken the owner's own bits.
    if (::fchmod(fd.get(), 0700) != 0)
      return fail("can't make {} private: {}", shown, std::strerror(errno));
  } else if ((st.st_mode & 077) != 0) {
    return fail(
        "unsafe clipboard folder {}: other users may reach it (mode {:04o}); remove it (rm -r {})",
        shown, st.st_mode & 07777, private_files::shell_quoted(root));
  }
  return fd;
}

fs::path root_path() { return clipboard_root_path(); }

}  // namespace

Result<fs::path> clipboard_root() {
  const auto root = root_path();
  auto fd = open_root(root);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return root;
}

Result<int> open_clipboard_group(std::uint64_t group) {
  const auto root = root_path();
  auto fd = open_root(root);
  if (!fd) return std::unexpected(std::move(fd.error()));
  const std::string name = std::to_string(group);
  const fs::path shown = root / name;
  if (::mkdirat(fd->get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("can't create {}: {}", path_text(shown), std::strerror(errno));
  Fd dir(::openat(fd->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail("unsafe clipboard folder {}: not a folder of its own", path_text(shown));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0)
    return fail("can't read {}: {}", path_text(shown), std::strerror(errno));
  if (st.st_uid != ::geteuid())
    return fail("unsafe clipboard folder {}: it belongs to another user", path_text(shown));
  const int out = ::dup(dir.get());
  if (out < 0) return fail("can't open {}: {}", path_text(shown), std::strerror(errno));
  return out;
}

void remove_tree(const fs::path& path) {
  const auto root = root_path();
  const auto rel = path.lexically_normal().lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return;  // not ours to delete
  auto fd = open_root(root);
  if (!fd) return;
  // Every step below the root is taken without following a link.
  Fd dir(::dup(fd->get()));
  std::vector<fs::path> parts(rel.begin(), rel.end());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return;
    dir = std::move(next);
  }
  remove_at(dir.get(), parts.back().c_str(), 0);
}

void purge_clipboard_folders(std::chrono::system_clock::time_point now, std::chrono::seconds max_age) {
  auto opened = open_root(root_path());
  if (!opened) {
    log::get("clipboard")->warn("clipboard folders not purged: {}", opened.error().to_string());
    return;
  }
  Fd fd = std::move(*opened);
  const int scan = ::dup(fd.get());
  DIR* d = scan >= 0 ? ::fdopendir(scan) : nullptr;
  if (!d) {
    if (scan >= 0) ::close(scan);
    return;
  }
  std::vector<std::string> old;
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      (now - max_age).time_since_epoch());
  while (auto* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    if (mtime < limit) old.emplace_back(e->d_name);  // exactly a day old is not more
  }
  ::closedir(d);
  for (const auto& n : old) remove_at(fd.get(), n.c_str(), 0);
}

void replace_clipboard_copy(std::optional<std::uint64_t> previous, std::uint64_t next) {
  if (previous && *previous != next) remove_tree(clipboard_dir(*previous));
  static std::once_flag CLEANED;
  std::call_once(CLEANED, [] { purge_clipboard_folders(std::chrono::system_clock::now()); });
}

}  // namespace tervalon::session::files
