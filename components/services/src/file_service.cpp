#include "tervalon/services/file_service.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tervalon/base/bytes.h"
#include "tervalon/base/log.h"
#include "tervalon/services/clipboard_sync.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/stream_types.h"
#include "tervalon/base/text.h"

namespace tervalon::session {

namespace fs = std::filesystem;
using protocol::FileCancel;
using protocol::FileHeader;
using protocol::FileResult;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("files");
  return l;
}

Error system_error(int e) { return Error(std::strerror(e)); }

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Closes and reports the close's own failure (a delayed write error).
  Status close_checked() {
    if (fd_ < 0) return {};
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR) return fail(system_error(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Transfers

void Transfers::insert(std::uint64_t id, AbortHandle abort) {
  std::lock_guard lock(mu_);
  map_.insert_or_assign(id, files::Active{std::nullopt, std::move(abort)});
}

bool Transfers::try_insert(std::uint64_t id, AbortHandle abort) {
  std::lock_guard lock(mu_);
  return map_.try_emplace(id, files::Active{std::nullopt, std::move(abort)}).second;
}

void Transfers::set_part(std::uint64_t id, fs::path part) {
  std::lock_guard lock(mu_);
  if (auto it = map_.find(id); it != map_.end()) it->second.part = std::move(part);
}

void Transfers::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  map_.erase(id);
}

void Transfers::remove_own(std::uint64_t id, const AbortHandle& owner) {
  std::lock_guard lock(mu_);
  if (auto it = map_.find(id); it != map_.end() && it->second.abort.same(owner)) map_.erase(it);
}

bool Transfers::cancel(std::uint64_t id) {
  std::optional<files::Active> active;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    active = std::move(it->second);
    map_.erase(it);
  }
  active->abort.abort();
  if (active->part) {
    auto remove = [part = std::move(*active->part)] {
      std::error_code ec;
      fs::remove(part, ec);
    };
    if (blocking_) asio::post(*blocking_, std::move(remove));
    else remove();
  }
  return true;
}

void Transfers::cancel_all() {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, _] : map_) ids.push_back(id);
  }
  for (auto id : ids) cancel(id);
}

bool Transfers::contains(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  return map_.contains(id);
}

std::size_t Transfers::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

// ---------------------------------------------------------------------------------------------
// Shared state

struct FileService::State {
  State(std::shared_ptr<transport::Connection> c, std::shared_ptr<PayloadQueue> q,
        TransferCallback cb, fs::path dir, Runtime r, FileServiceTiming t)
      : connection(std::move(c)),
        tx(std::move(q)),
        on_event(std::move(cb)),
        download_dir(std::move(dir)),
        transfers(r.blocking),
        slots(r.executor, kSendSlots),
        runtime(std::move(r)),
        timing(t) {
    for (std::size_t i = 0; i < kSendSlots; ++i) slots.try_send(boost::system::error_code{});
  }

  std::shared_ptr<transport::Connection> connection;
  std::shared_ptr<PayloadQueue> tx;
  TransferCallback on_event;
  std::mutex dir_mu;
  fs::path download_dir;
  Transfers transfers;
  std::atomic<bool> allowed{true};
  std::mutex clip_mu;
  ClipboardFileHook clipboard_cb;
  ClipboardAdmission clipboard_admit;
  // Holds one token per free send slot.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slots;
  Runtime runtime;
  FileServiceTiming timing;

  void emit(TransferEvent::Started e) { emit_event({std::move(e)}); }
  void emit(TransferEvent::Progress e) { emit_event({e}); }
  void emit(TransferEvent::Finished e) { emit_event({std::move(e)}); }
  void emit(TransferEvent::Failed e) { emit_event({std::move(e)}); }
  void emit_event(TransferEvent e) {
    if (on_event) on_event(std::move(e));
  }
  // Dropped quietly once the session's queue is closed.
  void send(protocol::Payload p) {
    if (tx) tx->send(std::move(p));
  }
  // The hook runs under its lock, so it is never replaced while it runs.
  void clipboard_done(std::uint64_t group, std::uint64_t id, std::optional<fs::path> path) {
    std::lock_guard lock(clip_mu);
    if (clipboard_cb) clipboard_cb(group, id, std::move(path));
  }
  // Without clipboard synchronisation nobody keeps copied files within their limits.
  Status admit_clipboard(std::uint64_t group, std::uint64_t id, std::uint64_t size) {
    std::lock_guard lock(clip_mu);
    if (!clipboard_admit) return fail("copied files are not taken in this session");
    return clipboard_admit(group, id, size);
  }
};

namespace {

// The aborted task returns through this; its text is never shown.
Error aborted_error() { return Error("aborted"); }

// One progress report per interval while data flows.
class ProgressClock {
 public:
  explicit ProgressClock(std::chrono::milliseconds interval)
      : interval_(interval), last_(async::Clock::now()) {}
  bool due() {
    const auto now = async::Clock::now();
    if (now - last_ < interval_) return false;
    last_ = now;
    return true;
  }

 private:
  std::chrono::milliseconds interval_;
  async::Clock::time_point last_;
};

// ---------------------------------------------------------------------------------------------
// Sending

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens without waiting (a named pipe with no writer would block a plain open) and accepts only
// a regular file.
Result<OpenedFile> open_for_sending(const fs::path& path) {
  const std::string shown = files::path_text(path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(Error(fmt::format("can't open {}", shown), system_error(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(system_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("{} is not a file", shown);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

Result<std::size_t> read_some_fd(int fd, std::uint8_t* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return fail(system_error(errno));
  }
}

// Starts writing a received file's pages to disk as they come, so the fsync at its end does
// not find the whole file still to write.
class Writeback {
 public:
  void wrote(int fd, std::size_t n) {
    end_ += n;
    if (end_ - start_ < kStep) return;
    // Best effort: only the closing fsync's result counts.
    ::sync_file_range(fd, static_cast<off_t>(start_), static_cast<off_t>(end_ - start_),
                      SYNC_FILE_RANGE_WRITE);
    start_ = end_;
  }

 private:
  static constexpr std::uint64_t kStep = 8 * 1024 * 1024;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
};

Status write_all_fd(int fd, const std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd, buf, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return {};
}

std::string last_component(const fs::path& path) {
  return text::lossy_utf8(path.filename().native());
}

// The file `name` in the relative `folder` below a receiving folder of `base_bytes` bytes,
// checked against the limits of nesting.
Status nesting_of(const std::string& name, std::string_view folder, std::size_t base_bytes) {
  std::size_t depth = 0;
  for (std::size_t start = 0; start <= folder.size();) {
    const auto cut = std::min(folder.find_first_of("/\\", start), folder.size());
    if (cut > start) ++depth;
    start = cut + 1;
  }
  // base "/" folder "/" name, and what the receiver may add to the name
  const std::size_t bytes = base_bytes + (base_bytes > 0 ? 1 : 0) + folder.size() +
                            (folder.empty() ? 0 : 1) + name.size() + files::kNameSuffixBytes;
  return files::check_nesting(name, depth, bytes);
}

// Gives the send slot back however the task ends.
struct SlotGuard {
  FileService::State* st = nullptr;
  ~SlotGuard() {
    if (st) st->slots.try_send(boost::system::error_code{});
  }
};

// What one sending task works on; passed to the coroutines by pointer only, since g++ 12 mishandles
// some by-value coroutine arguments of class type.
struct SendJob {
  std::uint64_t id = 0;
  fs::path path;
  std::uint64_t group = 0;
  std::string folder;
};

Task<Status> send_file(std::shared_ptr<FileService::State> st, AbortHandle self,
                       std::shared_ptr<const SendJob> job) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t id = job->id;
  const fs::path& path = job->path;
  const std::uint64_t group = job->group;
  const std::string& folder = job->folder;
  co_await st->slots.async_receive(asio::use_awaitable);
  SlotGuard slot{st.get()};
  if (self.aborted()) co_return fail(aborted_error());
  // What the receiver would refuse is not sent at all.
  if (auto fits = nesting_of(last_component(path), folder, 0); !fits) co_return fits;

  auto opened = co_await async::run_blocking(*st->runtime.blocking, [j = job.get()] { return open_for_sending(j->path); });
  if (self.aborted()) co_return fail(aborted_error());
  if (!opened) co_return fail(std::move(opened.error()));
  OpenedFile file = std::move(*opened);

  std::string name = last_component(path);
  if (name.empty()) name = "file";
  st->emit(TransferEvent::Started{name, id, file.size, false, group != 0});

  auto stream = co_await transport::open_file_stream(*st->connection);
  if (self.aborted()) co_return fail(aborted_error());
  if (!stream) co_return fail(std::move(stream.error()));
  auto& out = **stream;
  bool finished = false;
  // A stream that does not end cleanly is reset, so the receiver fails at once.
  struct ResetGuard {
    transport::SendStream& s;
    bool& finished;
    ~ResetGuard() {
      if (!finished) s.reset(FileService::kStopCode);
    }
  } reset_guard{out, finished};

  const FileHeader header{id, name, file.size, group, folder};
  auto sent_header = co_await transport::send_msg(out, header);
  if (self.aborted()) co_return fail(aborted_error());
  if (!sent_header) co_return fail(std::move(sent_header.error()));

  std::vector<std::uint8_t> buffer(FileService::kBufferSize);
  std::vector<std::uint8_t> next(FileService::kBufferSize);
  std::uint64_t sent = 0;
  ProgressClock progress(st->timing.progress_interval);
  const int fd = file.fd.get();
  auto n = co_await async::run_blocking(*st->runtime.blocking, 
      [fd, p = buffer.data(), len = buffer.size()] { return read_some_fd(fd, p, len); });
  for (;;) {
    if (self.aborted()) co_return fail(aborted_error());
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) break;
    // The next piece is read from disk while this one goes out, rather than each waiting for
    // the other.
    auto read = async::run_blocking(*st->runtime.blocking, 
        [fd, p = next.data(), len = next.size()] { return read_some_fd(fd, p, len); });
    auto write = out.write_all(std::span<const std::uint8_t>(buffer.data(), *n));
    auto [w, more] = co_await (std::move(write) && std::move(read));
    if (self.aborted()) co_return fail(aborted_error());
    if (!w) co_return fail(std::move(w.error()));
    sent += *n;
    if (progress.due()) st->emit(TransferEvent::Progress{id, sent});
    buffer.swap(next);
    n = std::move(more);
  }
  if (sent != file.size) co_return fail("file changed while sending");
  if (auto f = out.finish(); !f) co_return fail(std::move(f.error()));
  finished = true;
  st->emit(TransferEvent::Progress{id, sent});
  co_return Status{};
}

Task<void> send_task(std::shared_ptr<FileService::State> st, AbortHandle self,
                     std::shared_ptr<const SendJob> job) {
  const std::uint64_t id = job->id;
  const std::uint64_t group = job->group;
  Status result;
  try {
    result = co_await send_file(st, self, job);
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  if (self.aborted()) co_return;
  if (result) co_return;  // the receiver's FileResult finishes it
  st->transfers.remove_own(id, self);
  const std::string text = result.error().to_string();
  logger()->debug("sending {} failed: {}", id, text);
  st->emit(TransferEvent::Failed{text, id});
  st->send(FileResult{id, false, text, {}, group});
}

// ---------------------------------------------------------------------------------------------
// Receiving

// The one frame that opens a file stream, read with a size cap: a peer cannot make this side
// buffer megabytes for a name. Nothing at a clean end before the frame.
Task<Result<std::optional<FileHeader>>> read_header(transport::RecvStream& stream) {
  std::array<std::uint8_t, 4> len_bytes{};
  auto n = co_await transport::read_exact(stream, len_bytes);
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n == 0) co_return std::optional<FileHeader>{};
  if (*n < len_bytes.size()) co_return fail("file stream ended inside its header");
  const std::uint32_t len = bytes::load_be<std::uint32_t>(len_bytes.data());
  if (len > FileService::kMaxHeaderSize) co_return fail("file header too large ({} bytes)", len);
  std::vector<std::uint8_t> body(len);
  if (len > 0) {
    auto m = co_await transport::read_exact(stream, body);
    if (!m) co_return std::unexpected(std::move(m.error()));
    if (*m < len) co_return fail("file stream ended inside its header");
  }
  auto header = FileHeader::decode(body);
  if (!header) co_return std::unexpected(std::move(header.error()));
  co_return std::optional<FileHeader>(std::move(*header));
}

// The header within the time limit; "the file header did not arrive in time" after it.
Task<Result<std::optional<FileHeader>>> read_header_within(transport::RecvStream& stream,
                                                           std::chrono::milliseconds limit) {
  auto r = co_await async::with_timeout(read_header(stream), limit);
  if (!r) co_return fail("the file header did not arrive in time");
  co_return std::move(*r);
}

// Folder pieces of a header: split at "/" and "\", blank and "." pieces dropped, the rest made
// safe names.
std::vector<std::string> folder_parts(std::string_view folder) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto cut = folder.find_first_of("/\\", start);
    const auto piece =
        folder.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    auto chars = text::decode_lossy(piece);
    std::size_t b = 0, e = chars.size();
    while (b < e && text::is_white_space(chars[b])) ++b;
    while (e > b && text::is_white_space(chars[e - 1])) --e;
    const bool blank = b == e;
    const bool dot = e - b == 1 && chars[b] == U'.';
    if (!blank && !dot) parts.push_back(files::sanitize_name(piece));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return parts;
}

bool safe_component(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

bool name_taken(int dir, const std::string& name) {
  struct stat st {};
  // Anything there, a dangling link included, is taken; only "no such entry" is free.
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

std::string numbered(std::string_view name, std::uint64_t n) {
  if (n < 2) return std::string(name);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// The target folder opened component by component below the base: never through a symbolic
// link, never above the base.
struct Prepared {
  UniqueFd dir;
  UniqueFd file;
  std::string final_name;
  std::string part_name;
  std::uint64_t number = 1;
};

// "512 bytes", "3.4 MB", "1.2 TB" (units of 1024).
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double v = static_cast<double>(bytes) / 1024;
  std::size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

// Room kept free on the receiving disk beyond the file itself.
constexpr std::uint64_t kFreeSpaceMargin = 64ull << 20;

Result<Prepared> prepare_target(const fs::path& base, std::uint64_t group,
                                const std::vector<std::string>& parts, const std::string& name,
                                const fs::path& target, std::uint64_t size) {
  const std::string shown = files::path_text(target);
  const auto cant_create = [&](Error cause) {
    return fail(Error(fmt::format("can't create {}", shown), std::move(cause)));
  };
  UniqueFd dir;
  if (group != 0) {
    // Copied files go below the private clipboard root only: checked, never through a link.
    auto opened = files::open_clipboard_group(group);
    if (!opened) return cant_create(std::move(opened.error()));
    dir = UniqueFd(*opened);
  } else {
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) return cant_create(Error(ec.message()));
    dir = UniqueFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return cant_create(system_error(errno));
  }
  for (const auto& part : parts) {
    if (!safe_component(part)) return cant_create(Error(fmt::format("unsafe folder name {}", part)));
    if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
      return cant_create(system_error(errno));
    UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return cant_create(system_error(errno));
    dir = std::move(next);
  }
  if (!safe_component(name)) return fail(Error(fmt::format("can't write to {}", shown),
                                               Error(fmt::format("unsafe file name {}", name))));
  // A file that cannot fit is refused before a byte is written, not when the disk is full.
  struct statvfs fs_stat {};
  if (::fstatvfs(dir.get(), &fs_stat) == 0) {
    const std::uint64_t free = std::uint64_t{fs_stat.f_bavail} * fs_stat.f_frsize;
    const std::uint64_t usable = free > kFreeSpaceMargin ? free - kFreeSpaceMargin : 0;
    if (size > usable) {
      return fail("not enough free space in {} for {} ({} needed, {} free)", shown, name,
                  size_text(size), size_text(free));
    }
  }
  for (std::uint64_t n = 1;; ++n) {
    std::string final_name = numbered(name, n);
    std::string part_name = final_name + ".part";
    if (name_taken(dir.get(), final_name)) continue;
    UniqueFd file(::openat(dir.get(), part_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
      if (errno == EEXIST) continue;  // another transfer is writing that name
      return fail(Error(fmt::format("can't write to {}", shown), system_error(errno)));
    }
    return Prepared{std::move(dir), std::move(file), std::move(final_name), std::move(part_name), n};
  }
}

// Deletes the partial file if the name still leads to the file this task created.
void remove_own_part(int dir, const std::string& part_name, int fd) {
  struct stat mine {}, there {};
  if (fd >= 0 && ::fstat(fd, &mine) != 0) return;
  if (::fstatat(dir, part_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (fd >= 0 && (mine.st_dev != there.st_dev || mine.st_ino != there.st_ino)) return;
  ::unlinkat(dir, part_name.c_str(), 0);
}

// Moves the partial file to its final name without replacing anything; a name taken meanwhile
// moves it on to the next free number. The final name used.
Result<std::string> move_into_place(Prepared& p, const std::string& name) {
  for (std::uint64_t n = p.number;; ++n) {
    std::string final_name = numbered(name, n);
    if (n != p.number && name_taken(p.dir.get(), final_name)) continue;
    if (::renameat2(p.dir.get(), p.part_name.c_str(), p.dir.get(), final_name.c_str(),
                    RENAME_NOREPLACE) == 0)
      return final_name;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return fail(system_error(errno));
    // File systems without RENAME_NOREPLACE: a hard link refuses an existing name as well.
    if (::linkat(p.dir.get(), p.part_name.c_str(), p.dir.get(), final_name.c_str(), 0) == 0) {
      ::unlinkat(p.dir.get(), p.part_name.c_str(), 0);
      return final_name;
    }
    if (errno == EEXIST) continue;
    return fail(system_error(errno));
  }
}

struct ReceiveOutcome {
  Status status;
  fs::path final_path;
  fs::path top;
};

Task<ReceiveOutcome> receive_body(std::shared_ptr<FileService::State> st, AbortHandle self,
                                  transport::RecvStream& stream, const FileHeader& header,
                                  const fs::path& download_dir) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t id = header.transfer_id;
  const std::uint64_t group = header.clipboard_group;
  const fs::path base = group != 0 ? files::clipboard_dir(group) : download_dir;
  const auto parts = folder_parts(header.folder);
  fs::path target = base;
  for (const auto& p : parts) target /= p;
  const std::string name = files::sanitize_name(header.name);
  st->emit(TransferEvent::Started{name, id, header.size, true, group != 0});

  // A tree thousands of folders deep would be made folder by folder past what the system's own
  // paths reach; refused before anything is made.
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : "/") + part;
  if (auto fits = nesting_of(name, joined, base.native().size()); !fits)
    co_return ReceiveOutcome{std::move(fits), {}, {}};

  if (group != 0) {
    // Copied files count against their set's limits before any byte is written.
    if (auto admitted = st->admit_clipboard(group, id, header.size); !admitted)
      co_return ReceiveOutcome{std::move(admitted), {}, {}};
  }
  auto prepared = co_await async::run_blocking(*st->runtime.blocking, [&] { return prepare_target(base, group, parts, name, target, header.size); });
  if (!prepared) co_return ReceiveOutcome{fail(std::move(prepared.error())), {}, {}};
  // Lambdas handed to run_blocking capture only pointers: g++ 12 destroys some by-value
  // arguments of coroutines twice.
  auto p = std::make_shared<Prepared>(std::move(*prepared));
  const auto drop_part = [&]() -> Task<void> {
    co_await async::run_blocking(*st->runtime.blocking, [p = p.get()] {
      remove_own_part(p->dir.get(), p->part_name, p->file.get());
      p->file.reset();
    });
  };
  if (self.aborted()) {
    co_await drop_part();
    co_return ReceiveOutcome{fail(aborted_error()), {}, {}};
  }
  st->transfers.set_part(id, target / p->part_name);

  std::vector<std::uint8_t> buffer(FileService::kBufferSize);
  std::vector<std::uint8_t> next(FileService::kBufferSize);
  std::uint64_t received = 0;
  ProgressClock progress(st->timing.progress_interval);
  Status status;  // stays ok unless something fails
  const int fd = p->file.get();
  Writeback writeback;
  // Progress counts what reached the file, as soon as it did: the next read may wait long.
  const auto write_piece = [&](const std::uint8_t* data, std::size_t len) -> Task<Status> {
    auto w = co_await async::run_blocking(*st->runtime.blocking, [fd, data, len, wb = &writeback] {
      auto written = write_all_fd(fd, data, len);
      if (written) wb->wrote(fd, len);
      return written;
    });
    if (w) {
      received += len;
      if (progress.due()) st->emit(TransferEvent::Progress{id, received});
    }
    co_return w;
  };
  auto n = co_await stream.read_some(buffer);
  for (;;) {
    if (self.aborted()) break;
    if (!n) {
      status = fail(std::move(n.error()));
      break;
    }
    if (*n == 0) break;
    if (*n > header.size - received) {
      status = fail("received more data than announced");
      break;
    }
    // The stream fills the next buffer while this one goes to disk.
    auto write = write_piece(buffer.data(), *n);
    auto read = stream.read_some(next);
    auto [w, more] = co_await (std::move(write) && std::move(read));
    if (self.aborted()) break;
    if (!w) {
      status = fail(std::move(w.error()));
      break;
    }
    buffer.swap(next);
    n = std::move(more);
  }
  if (self.aborted()) {
    co_await drop_part();
    co_return ReceiveOutcome{fail(aborted_error()), {}, {}};
  }
  if (status && received != header.size) status = fail("transfer was interrupted");
  if (status) {
    auto synced = co_await async::run_blocking(*st->runtime.blocking, [p = p.get()]() -> Status {
      if (::fsync(p->file.get()) != 0) return fail(system_error(errno));
      return {};
    });
    if (!synced) status = std::move(synced);
  }
  if (self.aborted() || !status) {
    co_await drop_part();
    co_return ReceiveOutcome{self.aborted() ? fail(aborted_error()) : std::move(status), {}, {}};
  }
  st->emit(TransferEvent::Progress{id, received});
  auto moved = co_await async::run_blocking(*st->runtime.blocking, [p = p.get(), &name]() -> Result<std::string> {
    if (auto c = p->file.close_checked(); !c) {
      ::unlinkat(p->dir.get(), p->part_name.c_str(), 0);
      return fail(std::move(c.error()));
    }
    auto placed = move_into_place(*p, name);
    // A receive that fails leaves nothing behind, not even after a failed move.
    if (!placed) ::unlinkat(p->dir.get(), p->part_name.c_str(), 0);
    return placed;
  });
  if (!moved) co_return ReceiveOutcome{fail(std::move(moved.error())), {}, {}};
  const fs::path final_path = target / *moved;
  const fs::path top = parts.empty() ? final_path : base / parts.front();
  co_return ReceiveOutcome{{}, final_path, top};
}

Task<void> receive_task(std::shared_ptr<FileService::State> st, AbortHandle self,
                        std::unique_ptr<transport::RecvStream> stream, fs::path download_dir) {
  std::optional<FileHeader> header;
  try {
    auto h = co_await read_header_within(*stream, st->timing.header_limit);
    if (!h) {
      stream->stop(FileService::kStopCode);
      const std::string text = h.error().to_string();
      logger()->debug("file stream refused: {}", text);
      st->emit(TransferEvent::Failed{text, 0});
      co_return;
    }
    if (!*h) {
      st->emit(TransferEvent::Failed{"empty file stream", 0});
      co_return;
    }
    header = std::move(**h);
  } catch (const std::exception& e) {
    st->emit(TransferEvent::Failed{e.what(), 0});
    co_return;
  }

  const std::uint64_t id = header->transfer_id;
  // Ids are below 2^53 and unique among this side's transfers; another one cannot be taken over.
  std::string refusal;
  if (id == 0 || id >= files::kTransferIdLimit) refusal = fmt::format("invalid transfer id {}", id);
  else if (!st->transfers.try_insert(id, self))
    refusal = fmt::format("transfer id {} is already in use", id);
  if (!refusal.empty()) {
    stream->stop(FileService::kStopCode);
    st->emit(TransferEvent::Failed{refusal, 0});
    co_return;
  }

  ReceiveOutcome outcome;
  try {
    outcome = co_await receive_body(st, self, *stream, *header, download_dir);
  } catch (const std::exception& e) {
    outcome.status = fail(e.what());
  }
  if (self.aborted()) co_return;

  const std::uint64_t group = header->clipboard_group;
  st->transfers.remove_own(id, self);
  if (outcome.status) {
    if (group != 0) st->clipboard_done(group, id, outcome.top);
    const std::string saved = files::path_text(outcome.final_path);
    st->emit(TransferEvent::Finished{saved, id});
    st->send(FileResult{id, true, {}, saved, 0});
  } else {
    // Whatever else the sender has for this file is not wanted.
    stream->stop(FileService::kStopCode);
    if (group != 0) st->clipboard_done(group, id, std::nullopt);
    const std::string text = outcome.status.error().to_string();
    logger()->debug("receiving {} failed: {}", id, text);
    st->emit(TransferEvent::Failed{text, id});
    st->send(FileResult{id, false, text, {}, 0});
  }
}

Task<void> reject_task(std::shared_ptr<FileService::State> st,
                       std::unique_ptr<transport::RecvStream> stream, std::string reason) {
  std::optional<FileHeader> header;
  try {
    auto h = co_await read_header_within(*stream, st->timing.header_limit);
    if (h && *h) header = std::move(**h);
  } catch (const std::exception&) {
  }
  stream->stop(FileService::kStopCode);
  if (header) st->send(FileResult{header->transfer_id, false, std::move(reason), {}, 0});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// FileService

FileService::FileService(std::shared_ptr<transport::Connection> connection,
                         std::shared_ptr<PayloadQueue> tx, TransferCallback on_event,
                         fs::path download_dir, Runtime runtime, FileServiceTiming timing)
    : state_(std::make_shared<State>(std::move(connection), std::move(tx), std::move(on_event),
                                     std::move(download_dir), std::move(runtime), timing)) {}

Result<std::vector<std::pair<std::uint64_t, std::string>>> FileService::send_paths(
    const std::vector<fs::path>& paths) const {
  auto selection = files::expand_paths(paths, kMaxFilesPerSelection, files::kNoByteLimit);
  if (!selection) return fail("Too many files at once (max {})", kMaxFilesPerSelection);
  std::vector<std::pair<std::uint64_t, std::string>> out;
  out.reserve(selection->size());
  for (auto& file : *selection) {
    const std::uint64_t id = files::new_transfer_id();
    out.emplace_back(id, last_component(file.path));
    send_path_in_group(id, std::move(file.path), 0, std::move(file.folder));
  }
  return out;
}

void FileService::send_path(std::uint64_t id, fs::path path) const {
  // The partner chose this id: held to the same rules as the ids of incoming files, so it can
  // neither be out of range nor take over a running transfer.
  auto handle = AbortHandle::make(state_->runtime.executor);
  if (id == 0 || id >= files::kTransferIdLimit) {
    std::string refusal = fmt::format("invalid transfer id {}", id);
    state_->emit(TransferEvent::Failed{refusal, 0});
    state_->send(FileResult{id, false, std::move(refusal), {}, 0});
    return;
  }
  if (!state_->transfers.try_insert(id, handle)) {
    // No answer under that id: it would end the transfer that runs under it on both sides.
    state_->emit(TransferEvent::Failed{fmt::format("transfer id {} is already in use", id), 0});
    return;
  }
  spawn(handle,
        send_task(state_, handle,
                  std::make_shared<const SendJob>(SendJob{id, std::move(path), 0, {}})),
        "send");
}

void FileService::send_path_in_group(std::uint64_t id, fs::path path, std::uint64_t group,
                                     std::string folder) const {
  auto handle = AbortHandle::make(state_->runtime.executor);
  // Registered before the task runs, so a task that fails at once cannot leave a stale entry.
  state_->transfers.insert(id, handle);
  spawn(handle,
        send_task(state_, handle,
                  std::make_shared<const SendJob>(
                      SendJob{id, std::move(path), group, std::move(folder)})),
        "send");
}

void FileService::receive(std::unique_ptr<transport::RecvStream> stream) const {
  fs::path dir;
  {
    std::lock_guard lock(state_->dir_mu);
    dir = state_->download_dir;
  }
  auto handle = AbortHandle::make(state_->runtime.executor);
  spawn(handle, receive_task(state_, handle, std::move(stream), std::move(dir)), "receive");
}

void FileService::reject(std::unique_ptr<transport::RecvStream> stream, std::string reason) const {
  asio::co_spawn(asio::make_strand(state_->runtime.executor),
                 reject_task(state_, std::move(stream), std::move(reason)), asio::detached);
}

bool FileService::on_message(const protocol::Payload& payload) const {
  if (const auto* c = std::get_if<FileCancel>(&payload)) {
    if (state_->transfers.cancel(c->transfer_id))
      state_->emit(TransferEvent::Failed{"Cancelled by the partner", c->transfer_id});
    return true;
  }
  if (const auto* r = std::get_if<FileResult>(&payload)) {
    state_->transfers.cancel(r->transfer_id);
    if (!r->ok && r->clipboard_group != 0)
      clipboard_file_done(r->clipboard_group, r->transfer_id, std::nullopt);
    if (r->ok) state_->emit(TransferEvent::Finished{r->saved_as, r->transfer_id});
    else state_->emit(TransferEvent::Failed{r->error, r->transfer_id});
    return true;
  }
  return false;
}

void FileService::cancel(std::uint64_t id) const {
  // Reported first, so that the peer's reaction to the stopped stream cannot overtake it.
  state_->emit(TransferEvent::Failed{"Cancelled", id});
  state_->transfers.cancel(id);
  state_->send(FileCancel{id});
}

void FileService::set_allowed(bool allowed) const {
  state_->allowed.store(allowed);
  if (!allowed) state_->transfers.cancel_all();
}

bool FileService::allowed() const { return state_->allowed.load(); }

void FileService::on_clipboard_file(ClipboardFileHook hook) const {
  std::lock_guard lock(state_->clip_mu);
  state_->clipboard_cb = std::move(hook);
}

void FileService::on_clipboard_admit(ClipboardAdmission admit) const {
  std::lock_guard lock(state_->clip_mu);
  state_->clipboard_admit = std::move(admit);
}

void FileService::clipboard_file_done(std::uint64_t group, std::uint64_t id,
                                      std::optional<fs::path> path) const {
  state_->clipboard_done(group, id, std::move(path));
}

void FileService::shutdown() const { state_->transfers.cancel_all(); }

const Transfers& FileService::transfers() const { return state_->transfers; }

}  // namespace tervalon::session
