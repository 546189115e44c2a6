/*
 * Keeps a table of device IDs and their keys in memory, backed by an append-only text file.
 * Opening replays the file into the map and leaves a descriptor positioned for appends. A new
 * binding enters the map and a pending buffer under one mutex, then a single writer at a time
 * moves the whole buffer to disk and syncs it. Sequence numbers tell each waiter whether its line
 * has been covered, and a failed write stops new bindings for the life of the store.
 */
#include "bindings.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "tervalon/base/encoding.h"
#include "tervalon/base/log.h"
#include "validate.h"

namespace tervalon::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "# tervalon-server device bindings: device ID, identity key\n";

// The 32 key bytes encode to 43 characters without padding, so a line is the ID, a space, 43
// characters and a newline.
std::string line_of(std::string_view id, const DeviceKey& key) {
  return fmt::format("{} {}\n", id, encoding::base64_encode(key, encoding::Base64::UrlSafeNoPad));
}

}  // namespace

Result<std::unique_ptr<BindingStore>> BindingStore::open(fs::path file) {
  auto log = log::get("server");
  auto content = files::read_optional(file);
  if (!content) return fail(std::move(content.error()));
  std::unordered_map<std::string, DeviceKey> map;
  // A missing file takes the rewrite path too, which creates it with just the header, because the
  // open() below has no O_CREAT.
  bool rewrite = !content->has_value();
  std::string kept(kHeader);
  if (content->has_value()) {
    std::string_view text = **content;
    std::size_t line_no = 0;
    while (!text.empty()) {
      ++line_no;
      auto nl = text.find('\n');
      if (nl == std::string_view::npos) {
        // A line without its newline is the trace of a write cut short; it was never confirmed.
        log->warn("dropping an incomplete last line of {}", file.string());
        rewrite = true;
        break;
      }
      std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl + 1);
      // Skipped lines are not added to `kept`, so a rewrite retains the bindings and the standard
      // header but no other comments.
      if (line.empty() || line.front() == '#') continue;
      auto space = line.find(' ');
      auto malformed = [&] {
        return fail("{} line {} is malformed; fix or remove it", file.string(), line_no);
      };
      if (space == std::string_view::npos) return malformed();
      std::string_view id = line.substr(0, space);
      auto key = encoding::base64_decode(line.substr(space + 1), encoding::Base64::UrlSafeNoPad);
      if (!is_device_id(id) || !key || key->size() != 32) return malformed();
      DeviceKey k;
      std::copy(key->begin(), key->end(), k.begin());
      auto [it, inserted] = map.emplace(std::string(id), k);
      // A repeated line with the same key is harmless and accepted; only a differing key stops the
      // load.
      if (!inserted && it->second != k)
        return fail("{} binds device ID {} to two keys (line {})", file.string(), id, line_no);
      kept.append(line).push_back('\n');
    }
  }
  if (rewrite) {
    if (auto s = files::write_atomic(file, kept, 0600); !s) return fail(std::move(s.error()));
  }
  // O_APPEND puts each write at the end of the file, and O_NOFOLLOW makes the open fail if the
  // last path component is a symbolic link.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return fail(Error(std::strerror(errno)).context(fmt::format("could not open {}", file.string())));
  ::fchmod(fd, 0600);
  std::unique_ptr<BindingStore> store(new BindingStore(std::move(file), fd));
  store->map_ = std::move(map);
  return store;
}

BindingStore::~BindingStore() { ::close(fd_); }

BindingStore::Outcome BindingStore::check(std::string_view id, const DeviceKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(std::string(id));
  if (it == map_.end()) return Outcome::Unbound;
  return it->second == key ? Outcome::Same : Outcome::Other;
}

Result<BindingStore::Outcome> BindingStore::bind(std::string_view id, const DeviceKey& key) {
  std::uint64_t sequence = 0;
  auto outcome = reserve(id, key, sequence);
  if (!outcome || *outcome != Outcome::Unbound) return outcome;
  if (auto s = wait_stored(sequence); !s) return fail(std::move(s.error()));
  return Outcome::Unbound;
}

Result<BindingStore::Outcome> BindingStore::reserve(std::string_view id, const DeviceKey& key,
                                                    std::uint64_t& sequence) {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(failure_->context("device bindings cannot be stored"));
  // Taking the ID in the map before anything reaches disk makes a competing key see Other at once.
  auto [it, inserted] = map_.emplace(std::string(id), key);
  if (!inserted) return it->second == key ? Outcome::Same : Outcome::Other;
  pending_ += line_of(id, key);
  pending_ids_.emplace_back(id);
  // Numbered under the same lock as the append to `pending_`, so sequence order matches line
  // order.
  sequence = ++appended_;
  return Outcome::Unbound;
}

Status BindingStore::wait_stored(std::uint64_t sequence) {
  // Taken before `mutex_` and held through the sync, while `mutex_` is released during disk work
  // so that lookups and reservations continue.
  std::lock_guard writer(write_mutex_);
  std::string batch;
  std::vector<std::string> batch_ids;
  std::uint64_t upto;
  {
    std::lock_guard lock(mutex_);
    // If 5 and 6 are both pending, the writer for 5 sets `durable_` to 6, and the waiter for 6
    // returns here without writing. Testing this before `failure_` lets a binding already synced
    // succeed after a later failure.
    if (durable_ >= sequence) return {};  // an earlier writer took this line along
    if (failure_) return fail(failure_->context("device bindings cannot be stored"));
    batch.swap(pending_);
    batch_ids.swap(pending_ids_);
    upto = appended_;
  }
  std::optional<Error> error;
  std::size_t done = 0;
  // write() may accept only part of the batch, so the loop resumes at `done`; an interrupted call
  // is simply retried.
  while (done < batch.size() && !error) {
    ssize_t n = ::write(fd_, batch.data() + done, batch.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = Error(std::strerror(errno));
    else done += static_cast<std::size_t>(n);
  }
  if (!error && ::fdatasync(fd_) != 0) error = Error(std::strerror(errno));
  std::lock_guard lock(mutex_);
  if (error) {
    // The batch is not reliably on disk: forget it, and refuse further bindings rather than
    // confirm ones that a restart might not know.
    for (auto& bid : batch_ids) map_.erase(bid);
    // These IDs were reserved during the failed write. Their waiters will find `failure_` set and
    // report the error.
    for (auto& bid : pending_ids_) map_.erase(bid);
    pending_ids_.clear();
    pending_.clear();
    failure_ = error->context(fmt::format("could not write {}", path_.string()));
    log::get("server")->error("{}", failure_->to_string());
    return fail(failure_->context("device bindings cannot be stored"));
  }
  durable_ = upto;
  return {};
}

std::size_t BindingStore::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

}  // namespace tervalon::server
