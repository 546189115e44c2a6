#pragma once

// Files and folders that hold this user's secrets or say whom to trust. Like ssh with its own
// files, they are used only where no other user can have put them there or changed them: owned
// by this user (or root) and writable by no one else.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tervalon::private_files {

struct Failure {
  enum class Kind {
    Io,       // the system refused; `code` says why
    Refused,  // not a regular file, or a symbolic link to nothing
    Unsafe,   // another owner, or others may write to it
  };
  Kind kind;
  std::error_code code;
  // One line naming the path; for Refused and Unsafe also how to mend it.
  std::string text;
};

template <class T>
using Expected = std::expected<T, Failure>;

// What makes `st` (found at `path`) unfit to hold this user's secrets: an owner other than this
// user or root, or write permission for group or others. The text names the path and the command
// that mends it; nothing when it is fit.
std::optional<std::string> unsafe(const std::filesystem::path& path, const struct stat& st);

// Whether the folder exists (false when nothing is at `path`), after checking it as `unsafe`
// does. Something other than a folder there is an Io failure (ENOTDIR).
Expected<bool> check_folder(const std::filesystem::path& dir);

// Creates the missing folders of `dir` with mode 0700 whatever the umask; existing ones are left
// as they are.
Expected<void> make_folders(const std::filesystem::path& dir);

// Reads a whole file, fit as `unsafe` says. Nothing when no file is there. Refused: a symbolic
// link to nothing (which must not be replaced as if the file were missing) and anything but a
// regular file (a FIFO would block the reader for ever). With `follow_links` false a symbolic
// link at `path` is an Io failure (ELOOP). A file of more than `max_bytes` is Refused unread.
Expected<std::optional<std::string>> read(const std::filesystem::path& path,
                                          bool follow_links = true,
                                          std::size_t max_bytes = SIZE_MAX);

// Writes `bytes` to `path` through a fresh "<path>.tmp" of mode 0600 whatever the umask, synced,
// then renamed over, so a reader sees the old file or the new one whole; the rename is synced too.
Expected<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

// The path as a POSIX shell reads it back: quoted where it needs quoting.
std::string shell_quoted(const std::filesystem::path& path);

}  // namespace tervalon::private_files
