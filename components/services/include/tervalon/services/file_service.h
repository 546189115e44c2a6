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
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/protocol/peer.h"
#include "tervalon/services/files.h"
#include "tervalon/services/payload_queue.h"
#include "tervalon/base/async.h"
#include "tervalon/transport/stream.h"

// File transfer in both directions of a session: one unidirectional stream per file ("F", a
// framed FileHeader, then exactly `size` bytes), results and cancellations on the control stream.
// Host and controller run the same code.
namespace tervalon::session {

// A transfer's report.
struct TransferEvent {
  struct Started {
    std::string name;
    std::uint64_t id = 0;
    std::uint64_t size = 0;
    bool incoming = false;
    bool clipboard = false;
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct Progress {
    std::uint64_t id = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  struct Finished {
    std::string saved_as;
    std::uint64_t id = 0;
    friend bool operator==(const Finished&, const Finished&) = default;
  };
  struct Failed {
    std::string error;
    std::uint64_t id = 0;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Started, Progress, Finished, Failed> value;

  std::uint64_t id() const {
    return std::visit([](const auto& v) { return v.id; }, value);
  }
  friend bool operator==(const TransferEvent&, const TransferEvent&) = default;
};

using TransferCallback = std::function<void(TransferEvent)>;
// (clipboard group, transfer id, the received item's top-level path or nothing on failure)
using ClipboardFileHook =
    std::function<void(std::uint64_t, std::uint64_t, std::optional<std::filesystem::path>)>;

// (clipboard group, transfer id, announced size): whether a copied file may be received; asked
// when its header arrives, before anything is written.
using ClipboardAdmission = std::function<Status(std::uint64_t, std::uint64_t, std::uint64_t)>;

namespace files {
// One running transfer of this side.
struct Active {
  std::optional<std::filesystem::path> part;  // incoming only, once chosen
  AbortHandle abort;
};
}  // namespace files

// The running transfers of one side, by transfer id.
class Transfers {
 public:
  explicit Transfers(asio::thread_pool* blocking) : blocking_(blocking) {}

  // Stores the entry; an earlier one under the id is dropped without being aborted.
  void insert(std::uint64_t id, AbortHandle abort);
  // Stores the entry unless the id is taken; false then.
  bool try_insert(std::uint64_t id, AbortHandle abort);
  void set_part(std::uint64_t id, std::filesystem::path part);
  // Removes the entry (no abort, no deletion).
  void remove(std::uint64_t id);
  // Removes the entry only while it still belongs to `owner`.
  void remove_own(std::uint64_t id, const AbortHandle& owner);
  // Removes the entry, aborts its task and deletes its partial file; true when it was there.
  bool cancel(std::uint64_t id);
  void cancel_all();
  bool contains(std::uint64_t id) const;
  std::size_t size() const;

 private:
  asio::thread_pool* blocking_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, files::Active> map_;
};

// Time limits and intervals; tests shorten them.
struct FileServiceTiming {
  // A file stream's header must arrive within this.
  std::chrono::milliseconds header_limit{10'000};
  std::chrono::milliseconds progress_interval{250};
};

class FileService {
 public:
  static constexpr std::size_t kSendSlots = 4;
  static constexpr std::size_t kBufferSize = 256 * 1024;
  static constexpr std::uint64_t kMaxFilesPerSelection = 10'000;
  // A header is a name and a relative folder; anything near this size is not a real one.
  static constexpr std::size_t kMaxHeaderSize = 64 * 1024;
  static constexpr std::uint64_t kStopCode = 1;

  // Allowed on, no clipboard hook, no transfers, 4 send slots.
  FileService(std::shared_ptr<transport::Connection> connection, std::shared_ptr<PayloadQueue> tx,
              TransferCallback on_event, std::filesystem::path download_dir, Runtime runtime,
              FileServiceTiming timing = {});

  // Another handle on the same state.
  FileService clone() const { return *this; }

  // Expands the selection (at most 10000 files) and sends every file; the (id, name) pairs in
  // order. "Too many files at once (max 10000)" sends nothing. Blocking (walks the folders).
  Result<std::vector<std::pair<std::uint64_t, std::string>>> send_paths(
      const std::vector<std::filesystem::path>& paths) const;
  void send_path(std::uint64_t id, std::filesystem::path path) const;
  void send_path_in_group(std::uint64_t id, std::filesystem::path path, std::uint64_t group,
                          std::string folder) const;

  // Takes an accepted file stream (its type byte read) and saves the file it carries.
  void receive(std::unique_ptr<transport::RecvStream> stream) const;
  // Refuses a file stream: stops it and answers its header with `reason`.
  void reject(std::unique_ptr<transport::RecvStream> stream, std::string reason) const;

  // Takes FileCancel and FileResult (true); anything else is not ours (false).
  bool on_message(const protocol::Payload& payload) const;

  void cancel(std::uint64_t id) const;
  void set_allowed(bool allowed) const;
  bool allowed() const;
  void on_clipboard_file(ClipboardFileHook hook) const;
  // Without one, copied files are refused.
  void on_clipboard_admit(ClipboardAdmission admit) const;
  void clipboard_file_done(std::uint64_t group, std::uint64_t id,
                           std::optional<std::filesystem::path> path) const;
  // Ends every transfer of this side quietly (end of session).
  void shutdown() const;

  // The running transfers (for the session engine and tests).
  const Transfers& transfers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tervalon::session
