#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tervalon/base/error.h"

// Which identity key owns which device ID. The first key that proves an ID keeps it for good,
// across restarts, so nobody else can take over a device's ID while it is offline.
//
// The file holds one line per binding, "<id> <key in URL-safe base64>". A new binding is one
// appended line written with a single write and synced before the device hears it is
// registered; a torn last line (a crash during that write) is dropped at the next start and the
// file rewritten atomically. Appending keeps registration cost flat however many devices exist.
namespace tervalon::server {

using DeviceKey = std::array<std::uint8_t, 32>;

class BindingStore {
 public:
  enum class Outcome { Unbound, Same, Other };

  // Loads (or creates) the file. Refuses a file with a malformed line or an ID bound twice to
  // different keys: losing track of a binding would let another key claim the ID.
  static Result<std::unique_ptr<BindingStore>> open(std::filesystem::path file);
  ~BindingStore();

  Outcome check(std::string_view id, const DeviceKey& key) const;

  // Binds `id` to `key` when it is unbound and returns Unbound once the binding is on disk;
  // Same or Other when it was already bound. Blocks on the disk: call from the blocking pool.
  Result<Outcome> bind(std::string_view id, const DeviceKey& key);

  // bind() in two steps, so that the part that waits for the disk can run elsewhere: reserve()
  // takes the ID at once (without waiting; `sequence` is set for a new binding) and
  // wait_stored() blocks until that binding is on disk. Bindings reserved meanwhile share one
  // write and one sync.
  Result<Outcome> reserve(std::string_view id, const DeviceKey& key, std::uint64_t& sequence);
  Status wait_stored(std::uint64_t sequence);

  std::size_t size() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  BindingStore(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_;
  mutable std::mutex mutex_;  // map_, pending_, appended_, durable_, failure_
  std::unordered_map<std::string, DeviceKey> map_;
  std::string pending_;
  std::vector<std::string> pending_ids_;
  std::uint64_t appended_ = 0;
  std::uint64_t durable_ = 0;
  std::optional<Error> failure_;
  std::mutex write_mutex_;  // one writer at a time
};

}  // namespace tervalon::server
