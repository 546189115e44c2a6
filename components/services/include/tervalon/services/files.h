#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/protocol/peer.h"

// File names, selections, transfer ids, the user's folders and the remote folder listing: the
// stateless helpers that file transfer, clipboard synchronisation and recordings share.
namespace tervalon::session::files {

// Longest name sanitize_name gives, in characters.
inline constexpr std::size_t kMaxNameChars = 200;
// And in bytes: a file system takes 255 bytes per name, and the receiver may add " (n)" (up to
// 23 bytes) and ".part" (5 bytes) to a sanitized name.
inline constexpr std::size_t kMaxNameBytes = 255 - 23 - 5;

// A received name made safe as one path component: never empty, never "." or "..", no "/",
// no leading dot, at most kMaxNameChars characters and kMaxNameBytes bytes.
std::string sanitize_name(std::string_view name);

// A received file goes at most this many folders below the folder that receives it, and its
// whole path (the receiving folder's included) takes at most this many bytes: deeper or longer
// trees are more than many tools can open or delete.
inline constexpr std::size_t kMaxFolderDepth = 64;
inline constexpr std::size_t kMaxPathBytes = 4095;  // PATH_MAX less the terminating zero
// What the receiving side adds to a name at most: " (n)" and ".part".
inline constexpr std::size_t kNameSuffixBytes = 255 - kMaxNameBytes;

// Refuses a file `name` that lies `depth` folders down under a path of `path_bytes` bytes past
// either limit, with a text that both sides of a transfer show.
Status check_nesting(std::string_view name, std::size_t depth, std::size_t path_bytes);

// The first path in `folder` named `name`, or "{stem} ({n}){ext}" for n = 2, 3, ..., that does not
// exist yet (a dangling symbolic link counts as free).
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);

// One file selected for sending.
struct FileToSend {
  std::filesystem::path path;
  // Folder relative to the selected folder, "/"-separated, the selected folder's own name first;
  // empty for a file selected directly.
  std::string folder;
  std::uint64_t size = 0;
  friend bool operator==(const FileToSend&, const FileToSend&) = default;
};

// The state of one expansion.
struct Walk {
  std::vector<FileToSend> files;
  std::uint64_t total = 0;
  std::uint64_t file_limit = 0;
  std::uint64_t byte_limit = 0;

  // Adds the files below `folder` (depth first, listing order; links and other kinds inside are
  // skipped); true when a limit was passed.
  bool dir(const std::filesystem::path& folder, const std::string& relative);
  // Adds one file; true when a limit was passed.
  bool add(FileToSend file);
};

inline constexpr std::uint64_t kNoByteLimit = std::numeric_limits<std::uint64_t>::max();

// The selection as a flat list of files; nothing when it holds more than `file_limit` files or
// more than `byte_limit` bytes. Paths that cannot be read are left out.
std::optional<std::vector<FileToSend>> expand_paths(const std::vector<std::filesystem::path>& paths,
                                                    std::uint64_t file_limit,
                                                    std::uint64_t byte_limit);

// Transfer ids, clipboard groups and recording requests are numbers below 2^53, so they survive
// the interface's JSON numbers.
inline constexpr std::uint64_t kTransferIdLimit = std::uint64_t{1} << 53;
std::uint64_t new_transfer_id();

// The user's folders as the desktop knows them (XDG user directories on Linux).
struct UserDirs {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> desktop;
  std::optional<std::filesystem::path> documents;
  std::optional<std::filesystem::path> downloads;
  std::optional<std::filesystem::path> videos;
};
// Reads $HOME (else the password database) and $XDG_CONFIG_HOME/user-dirs.dirs (else
// ~/.config/user-dirs.dirs); a folder the file does not name is the usual one below home.
UserDirs user_dirs();
// The same from given values, for tests: `home` and the text of user-dirs.dirs.
UserDirs user_dirs_from(std::optional<std::filesystem::path> home, std::string_view user_dirs_text);

// Downloads, else home, else the temporary folder; neither created nor checked.
std::filesystem::path default_download_dir();

// The folder that holds the folders of copied files: "Tervalon Clipboard" in $XDG_RUNTIME_DIR
// when that is an absolute path to a folder of this user's alone (mode 0700), else
// "Tervalon Clipboard-{uid}" in the temporary folder. Neither created nor checked here.
std::filesystem::path clipboard_root_path();
// The folder that receives the files of clipboard group `group`.
std::filesystem::path clipboard_dir(std::uint64_t group);

// Where mounted volumes show up: /media/$USER, /run/media/$USER and /mnt.
std::vector<std::filesystem::path> volume_roots();
// Home, Desktop, Documents, Downloads (those that exist), "Computer (/)", then "Volume: {name}"
// for every item of the volume folders, in the order the file system lists them.
std::vector<protocol::DirEntry> places(const std::vector<std::filesystem::path>& volume_folders);

// The host's answer to a folder listing. Empty path: the places (home, Desktop, Documents,
// Downloads, "Computer (/)", the mounted volumes). Otherwise the folder's entries, folders first, by lower-cased name.
// Never fails as a call: failures are in `error`. Blocking: run it on the blocking pool.
protocol::DirListing list_dir(std::uint64_t request_id, const std::string& path);

// Bounds of one listing answer.
struct ListLimits {
  // Encoded size of the answer; stays below the frame limit with room for the message around it.
  std::size_t max_bytes = 15u << 20;
  // Items read from one folder before the rest is left out.
  std::size_t max_items = 200'000;
};
protocol::DirListing list_dir(std::uint64_t request_id, const std::string& path,
                              const ListLimits& limits);
// The text in `error` of a listing that was cut: `entries` then holds the first `shown` ones
// (`more`: the folder holds more than `total` items, the rest was not even read).
std::string listing_cut_text(std::size_t shown, std::size_t total, bool more);

// Threads of their own for folder listings, so that listings stuck on a hung network mount
// hold neither the blocking pool (file reads and writes) nor more than `max_threads` threads.
class ListingWorkers {
 public:
  struct Job {
    std::function<void()> work;
    std::shared_ptr<std::atomic<bool>> abandoned;  // set: skipped if not started yet
  };
  ListingWorkers(std::size_t max_threads, std::size_t max_waiting);
  ~ListingWorkers();
  ListingWorkers(const ListingWorkers&) = delete;
  ListingWorkers& operator=(const ListingWorkers&) = delete;
  // Runs the job on a free worker or queues it; false when `max_waiting` jobs wait already.
  bool run(Job job);
  std::size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::size_t max_threads_;
  std::size_t max_waiting_;
};

// The process's listing workers: 4 threads, 16 listings waiting.
ListingWorkers& listing_workers();

// list_dir on `workers` without holding up the caller longer than `limit`: a folder that takes
// longer (a hung network mount) is answered with an error and its reading is left to finish in
// the background; with every worker stuck and the queue full, the answer is an error at once.
inline constexpr std::chrono::seconds kListTimeLimit{10};
Task<protocol::DirListing> list_dir_async(ListingWorkers& workers, std::uint64_t request_id,
                                          std::string path,
                                          async::Clock::duration limit = kListTimeLimit,
                                          ListLimits limits = {});

// Lossy UTF-8 text of a path (invalid sequences become U+FFFD).
std::string path_text(const std::filesystem::path& path);

}  // namespace tervalon::session::files
