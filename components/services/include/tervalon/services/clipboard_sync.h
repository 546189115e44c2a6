#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/clipboard/clipboard.h"
#include "tervalon/clipboard/content.h"
#include "tervalon/protocol/peer.h"
#include "tervalon/services/file_service.h"
#include "tervalon/services/payload_queue.h"
#include "tervalon/base/async.h"

// Keeps the clipboards of both computers of a session in step: text and images travel in
// Clipboard messages, copied files as a clipboard group of file streams that lands in a private
// temporary folder and goes onto the clipboard once complete.
namespace tervalon::session {

using ClipContent = tervalon::clipboard::ClipContent;

// The system clipboard as the synchronisation uses it. Owned and used by the clipboard thread.
class ClipboardBackend {
 public:
  // Turns what was polled into content; runs at most once, only when the content changed.
  using Conversion = std::function<std::optional<ClipContent>()>;

  virtual ~ClipboardBackend() = default;
  // The fingerprint of what the clipboard holds and its conversion; none when it holds nothing.
  virtual std::optional<std::pair<std::uint64_t, Conversion>> poll() = 0;
  // Writes the content; the fingerprint that the next poll reports.
  virtual Result<std::uint64_t> set(const ClipContent& content) = 0;
};

// Opens the clipboard; called on the clipboard thread.
using ClipboardFactory = std::function<Result<std::unique_ptr<ClipboardBackend>>()>;

struct ClipboardNote {
  struct Sending {
    std::vector<std::string> names;
    friend bool operator==(const Sending&, const Sending&) = default;
  };
  struct Ready {
    std::size_t count = 0;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Problem {
    std::string text;
    friend bool operator==(const Problem&, const Problem&) = default;
  };
  struct Remote {
    std::string text;
    friend bool operator==(const Remote&, const Remote&) = default;
  };
  std::variant<Sending, Ready, Problem, Remote> value;
  friend bool operator==(const ClipboardNote&, const ClipboardNote&) = default;
};

// Must return without waiting; called from any thread.
using ClipboardNoteCallback = std::function<void(ClipboardNote)>;

// Limits of what is shared, on sending and on receiving.
inline constexpr std::size_t kClipboardTextMax = 1'048'576;
inline constexpr std::size_t kClipboardPngMax = 12'582'912;
inline constexpr std::uint64_t kClipboardFilesMax = 1000;
inline constexpr std::uint64_t kClipboardBytesMax = 2'147'483'648;

namespace clipboard {

// The backend over the device layer's clipboard.
class System final : public ClipboardBackend {
 public:
  explicit System(std::unique_ptr<tervalon::clipboard::Clipboard> clipboard);
  ~System() override;
  std::optional<std::pair<std::uint64_t, Conversion>> poll() override;
  Result<std::uint64_t> set(const ClipContent& content) override;

 private:
  std::shared_ptr<tervalon::clipboard::Clipboard> clipboard_;
};

// This computer's clipboard, or the reason it cannot be opened.
Result<std::unique_ptr<ClipboardBackend>> system_clipboard();

// Announces and sends copied files as one clipboard group. Blocking (reads the disk).
void send_files(const std::shared_ptr<PayloadQueue>& tx, const FileService& files,
                const std::vector<std::filesystem::path>& paths,
                const ClipboardNoteCallback& note, bool peer_folders);

}  // namespace clipboard

// One clipboard group being received.
struct IncomingCopy {
  std::optional<std::size_t> expected;
  std::vector<std::filesystem::path> received;
  std::set<std::uint64_t> seen;
  std::size_t failed = 0;
};

struct ClipboardTiming {
  std::chrono::milliseconds poll_interval{400};
};

class ClipboardSync {
 public:
  struct Options {
    ClipboardFactory factory;
    std::shared_ptr<PayloadQueue> tx;
    FileService files;
    ClipboardNoteCallback note;
    bool peer_folders = false;  // the partner takes folders
    bool relay_notes = false;   // also tell the partner about Ready and Problem notices
    Runtime runtime;
    ClipboardTiming timing{};
  };

  // Nothing when the clipboard cannot be opened.
  static Task<std::unique_ptr<ClipboardSync>> start(Options options);
  // Stops the clipboard thread (within one poll interval).
  ~ClipboardSync();

  void on_remote(const protocol::Clipboard& message);

  struct Shared;

 private:
  explicit ClipboardSync(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

namespace files {

// The root of files::clipboard_root_path: made private to this user (0700) if missing, refused
// when it is a link, not a folder, another user's, or open to other users.
Result<std::filesystem::path> clipboard_root();

// The folder of clipboard group `group` inside the checked root, made (0700) if missing and
// opened without following a link; an open descriptor that the caller closes.
Result<int> open_clipboard_group(std::uint64_t group);

// Deletes a folder tree inside the clipboard root without following links on the way or inside;
// a link is removed itself. Paths outside the root are left alone; errors are ignored.
void remove_tree(const std::filesystem::path& path);

// Deletes the previous group's folder when it differs from the new one; the first call of the
// process also purges folders left over for more than a day.
void replace_clipboard_copy(std::optional<std::uint64_t> previous, std::uint64_t next);

// Deletes the entries of the clipboard root older than `max_age` at `now`.
void purge_clipboard_folders(std::chrono::system_clock::time_point now,
                             std::chrono::seconds max_age = std::chrono::seconds(86'400));

}  // namespace files

}  // namespace tervalon::session
