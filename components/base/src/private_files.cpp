/*
 * Reads and replaces files that should be changeable by their user or root alone, and creates and
 * checks the folders around them. Both read and check_folder hand a stat result to unsafe, which
 * returns a ready message with the command to run, or nothing when owner and mode are acceptable.
 * Failures carry a kind: Unsafe for owner or mode, Refused for a file whose type, size or dangling
 * link rules it out, Io for the rest. replace_file leaves the target alone until a complete copy
 * has been synced beside it.
 */
#include "tervalon/base/private_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tervalon::private_files {
namespace {

namespace fs = std::filesystem;

std::error_code code_of(int err) { return {err, std::generic_category()}; }

Failure io_failure(int err, std::string text) {
  return {Failure::Kind::Io, code_of(err), fmt::format("{}: {}", text, std::strerror(err))};
}

// The path as the user would type it from anywhere: absolute, so the fix works in any folder.
fs::path shown(const fs::path& path) {
  std::error_code ec;
  auto abs = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  return ec ? path : abs.lexically_normal();
}

// An unknown uid and a failed lookup both give nullopt, so callers fall back to the bare number.
// sysconf returns -1 when the system states no limit, hence the fixed buffer size. The name points
// into buf and must be copied out before buf goes.
std::optional<std::string> user_name(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return std::string(found->pw_name);
}

std::string who(uid_t uid) {
  auto name = user_name(uid);
  return name ? fmt::format("{} (uid {})", *name, uid) : fmt::format("uid {}", uid);
}

std::string kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "a folder";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "not a plain file";
  }
}

// Closes a descriptor on every path out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Returns the reason to refuse, or nullopt. Root counts as an acceptable owner, since root can
// change the file anyway. Only ownership and write bits matter here: a file that others can merely
// read passes.
std::optional<std::string> unsafe(const fs::path& path, const struct stat& st) {
  const uid_t me = ::geteuid();
  const auto where = shown(path);
  if (st.st_uid != me && st.st_uid != 0) {
    const auto my_name = user_name(me);
    return fmt::format(
        "{} belongs to {}, not to you ({}); if you trust what it holds, make it yours with: "
        "sudo chown {} {}; otherwise remove it",
        where.string(), who(st.st_uid), who(me), my_name ? *my_name : std::to_string(me),
        shell_quoted(where));
  }
  // Mode 0664 leaves 0020 after the mask and is refused; 0644 leaves 0 and passes. The sticky bit
  // makes no difference, so a folder with mode 1777 is refused too.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format(
        "{} can be written by other users (mode {:04o}); if you trust what it holds, make it "
        "yours alone with: chmod go-w {}",
        where.string(), st.st_mode & 07777, shell_quoted(where));
  }
  return std::nullopt;
}

// Three outcomes: true for an existing folder that passes, false when nothing is there, and a
// Failure otherwise. stat follows links, so a link to a folder is judged by the owner and mode of
// its target.
Expected<bool> check_folder(const fs::path& dir) {
  const fs::path p = dir.empty() ? fs::path(".") : dir;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(io_failure(errno, fmt::format("cannot reach {}", p.string())));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        Failure{Failure::Kind::Io, code_of(ENOTDIR), fmt::format("{} is not a folder", p.string())});
  }
  if (auto why = unsafe(p, st)) {
    return std::unexpected(Failure{Failure::Kind::Unsafe, code_of(EPERM), std::move(*why)});
  }
  return true;
}

// Builds the path one part at a time: "/a/b" tries "/", "/a" and then "/a/b". Parts that already
// exist keep their mode; only folders made here are set to 0700. An empty path makes nothing and
// succeeds.
Expected<void> make_folders(const fs::path& dir) {
  fs::path sofar;
  for (const auto& part : dir) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), 0700) == 0) {
      // The umask may have taken the owner's own bits.
      if (::chmod(sofar.c_str(), 0700) != 0) {
        return std::unexpected(
            io_failure(errno, fmt::format("cannot set the mode of {}", sofar.string())));
      }
    } else if (errno != EEXIST) {
      return std::unexpected(
          io_failure(errno, fmt::format("cannot create the folder {}", sofar.string())));
    }
  }
  return {};
}

// An empty optional means that there is no such file, which is distinct from an empty string for a
// file without content. Type, owner, mode and size are taken from the open descriptor, so they
// describe the very file that is read even if the path is changed meanwhile.
Expected<std::optional<std::string>> read(const fs::path& path, bool follow_links,
                                          std::size_t max_bytes) {
  // Non-blocking, so that opening a FIFO returns at once and is refused below.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // This covers the last part of the path only; links among its parent folders are still followed.
  if (!follow_links) flags |= O_NOFOLLOW;
  Fd fd{::open(path.c_str(), flags)};
  if (fd.fd < 0) {
    // Kept aside because the lstat below may overwrite errno.
    const int err = errno;
    struct stat link;
    // open reports ENOENT both for a missing file and for a link whose target is missing; lstat
    // looks at the link itself and tells them apart. Returning "absent" here would hide that the
    // target was lost.
    if (err == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      std::error_code ec;
      const auto target = fs::read_symlink(path, ec);
      return std::unexpected(Failure{
          Failure::Kind::Refused, code_of(ENOENT),
          fmt::format("{} is a symbolic link to {}, which does not exist; restore that file, or "
                      "remove the link to start afresh",
                      shown(path).string(), ec ? std::string("?") : target.string())});
    }
    if (err == ENOENT) return std::optional<std::string>();
    return std::unexpected(io_failure(err, fmt::format("cannot open {}", path.string())));
  }
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) {
    return std::unexpected(io_failure(errno, fmt::format("cannot read {}", path.string())));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Failure{
        Failure::Kind::Refused, code_of(S_ISDIR(st.st_mode) ? EISDIR : EINVAL),
        fmt::format("{} is {}, not a regular file; put the file itself there",
                    shown(path).string(), kind_of(st.st_mode))});
  }
  if (auto why = unsafe(path, st)) {
    return std::unexpected(Failure{Failure::Kind::Unsafe, code_of(EPERM), std::move(*why)});
  }
  const auto too_large = [&] {
    return std::unexpected(Failure{
        Failure::Kind::Refused, code_of(EFBIG),
        fmt::format("{} is larger than {} bytes, more than it ever holds; remove it to start afresh",
                    shown(path).string(), max_bytes)});
  };
  // Refuses an oversized file before reading any of it. The limit is inclusive: with max_bytes
  // 100, a file of 100 bytes passes and one of 101 does not.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string text;
  char buf[8192];
  for (;;) {
    // A read may return less than asked for, so only 0 marks the end of the file. A signal that
    // interrupts the call is no failure and the read is repeated.
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_failure(errno, fmt::format("cannot read {}", path.string())));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // It may grow while it is read.
    if (text.size() > max_bytes) return too_large();
  }
  return std::optional<std::string>(std::move(text));
}

// The order matters: write a temporary file, sync it, close it, rename it over the target, sync
// the folder. Renaming before the sync could leave a truncated file after a crash. As rename swaps
// the name in one step, a reader sees either the old content or the whole new one.
Expected<void> replace_file(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  auto failed = [&](int err) {
    return std::unexpected(io_failure(err, fmt::format("cannot write {}", path.string())));
  };
  // A leftover from a failed save (or anything planted there) goes; unlink never follows a link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return failed(errno);
  // O_EXCL makes open fail if something has appeared under this name since the unlink, so the
  // bytes go only into a file created here.
  Fd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.fd < 0) return failed(errno);
  // For failures after the temporary file exists. The error code comes in by value, so the unlink
  // cannot change what is reported.
  auto abandon = [&](int err) {
    ::unlink(tmp.c_str());
    return failed(err);
  };
  // The mode given to open is masked by the umask.
  if (::fchmod(fd.fd, 0600) != 0) return abandon(errno);
  // write may take only part of the data: if 4 of 10 bytes go out, the next call sends 6 from
  // offset 4. Empty input skips the loop and yields an empty file.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.fd) != 0) return abandon(errno);
  // Closed by hand because close can report a write error. The -1 left behind stops the destructor
  // from closing the same number again, which might by then belong to another open file.
  const int closed = ::close(std::exchange(fd.fd, -1));
  if (closed != 0) return abandon(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
  // The rename lives in the folder: synced too, or a crash can bring back the old file.
  Fd dir{::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Uses failed rather than abandon, as the temporary name is gone once the rename has succeeded.
  if (dir.fd < 0 || ::fsync(dir.fd) != 0) return failed(errno);
  return {};
}

// Returns the path as one shell word. Names made only of the listed characters stay bare; an empty
// path becomes '' so that it still counts as an argument.
std::string shell_quoted(const fs::path& path) {
  const std::string& s = path.native();
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789@%+=:,./-_") == std::string::npos;
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace tervalon::private_files
