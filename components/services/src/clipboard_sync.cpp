/*
 * Shares the clipboard between two computers in a session. A detached thread owns the clipboard
 * backend: it writes what arrives on the command queue and passes local changes through a sink
 * into the change queue, from which a coroutine sends text and images or hands copied paths to the
 * file service. Partner messages enter through on_remote and become commands, except copied files,
 * which arrive separately and are counted per group until the announced set is complete. The file
 * bookkeeping sits in one shared object under a mutex, while disk work goes to the blocking pool
 * when there is one. start wires sink, queue and thread together before it registers the file
 * callbacks.
 */
#include "tervalon/services/clipboard_sync.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"
#include "tervalon/base/text.h"
#include "tervalon/services/files.h"
#include "tervalon/base/queue.h"

#if __has_include("tervalon/clipboard/x11_pasteboard.h")
#include "tervalon/clipboard/x11_pasteboard.h"
// Set when the pasteboard header is available; without it system_clipboard still links but returns
// an error, and start then yields no clipboard sync.
#define TERVALON_SYSTEM_CLIPBOARD 1
#endif

namespace tervalon::session {

namespace fs = std::filesystem;
namespace device = tervalon::clipboard;

namespace {

// The limits are written out in these texts, so a change to the kClipboard constants that the code
// compares against has to be repeated here.
constexpr char kTextTooLarge[] = "Copied text is too large to share (over 1 MB)";
constexpr char kImageTooLarge[] = "Copied image is too large to share";
constexpr char kOlderPeer[] =
    "The other computer runs an older Tervalon that can't receive folders; update it, or use "
    "Files instead";
constexpr char kTooManyFiles[] =
    "Too many or too large files to copy & paste (max 1000 files, 2 GB); use Files instead";
constexpr char kEmptyFolders[] = "Empty folders aren't copied";
// What the partner hears about a copied file that is not taken.
constexpr char kRefusedCopy[] =
    "the copied files are more or larger than announced or allowed (max 1000 files, 2 GB)";

// What this side says when the partner sends more than the limits allow.
constexpr char kRemoteTextTooLarge[] = "Text copied on the other computer is too large to paste (over 1 MB)";
constexpr char kRemoteImageTooLarge[] = "Image copied on the other computer is too large to paste";
constexpr char kRemoteTooManyFiles[] =
    "Files copied on the other computer are too many or too large to paste (max 1000 files, 2 GB)";

std::shared_ptr<spdlog::logger> logger() { return log::get("clipboard"); }

// Content for the clipboard thread to write. Any thread pushes; the clipboard thread waits.
using CommandQueue = Queue<ClipContent>;

// The clipboard thread's way into the change queue. The queue lives with the runtime; the thread
// may outlive both, so it never owns the queue and loses its way in when the owner lets go.
class ChangeQueue;

class ChangeSink {
 public:
  // The pointer is borrowed. The mutex is held through the whole push or close, so the queue
  // cannot be destroyed while the clipboard thread is inside it.
  explicit ChangeSink(ChangeQueue* queue) : queue_(queue) {}
  // False once detached or when the queue no longer takes content; the clipboard thread takes that
  // as its signal to end.
  bool send(ClipContent c);
  void close();
  // Waits for a send in progress; after it returns, later sends fail without touching the queue.
  void detach() {
    std::lock_guard lock(mu_);
    queue_ = nullptr;
  }

 private:
  std::mutex mu_;
  ChangeQueue* queue_;
};

// Local changes from the clipboard thread to the sender task. The clipboard thread may send
// after the runtime is gone; the queue holds no io object, so that is safe.
class ChangeQueue {
 public:
  // Runs before the members are destroyed, so the sink lets go while items_ is still alive.
  ~ChangeQueue() {
    if (sink_) sink_->detach();
  }
  void attach(std::shared_ptr<ChangeSink> sink) { sink_ = std::move(sink); }
  bool send(ClipContent c) { return items_.push(std::move(c)); }
  void close() { items_.close(); }
  Task<std::optional<ClipContent>> recv() { return items_.pop(); }

 private:
  Queue<ClipContent> items_;
  std::shared_ptr<ChangeSink> sink_;
};

bool ChangeSink::send(ClipContent c) {
  std::lock_guard lock(mu_);
  return queue_ && queue_->send(std::move(c));
}

void ChangeSink::close() {
  std::lock_guard lock(mu_);
  if (queue_) queue_->close();
}

// Everything is passed by value or shared pointer because the thread is detached and may still run
// after the session's objects are gone. The ready report is given after the factory has run, on
// success and on failure alike.
void clipboard_thread(ClipboardFactory factory, std::shared_ptr<CommandQueue> commands,
                      std::shared_ptr<std::atomic<bool>> stop, std::promise<bool> ready,
                      std::shared_ptr<ChangeSink> changes, std::chrono::milliseconds interval) {
  thread::set_name("tervalon-clipboard");
  auto opened = factory();
  if (!opened) {
    logger()->info("clipboard unavailable: {}", opened.error().to_string());
    changes->close();
    ready.set_value(false);
    return;
  }
  auto backend = std::move(*opened);
  ready.set_value(true);
  // What is on the clipboard when the session starts is never sent.
  std::optional<std::uint64_t> last;
  // Fingerprint of the content last seen or written here; a poll that gives the same value is not
  // a change.
  if (auto p = backend->poll()) last = p->first;
  while (!stop->load()) {
    // One wait serves as poll timer and wake-up: it returns early for content to write or for the
    // close, and otherwise after the interval.
    auto command = commands->pop_wait(interval);
    if (std::holds_alternative<CommandQueue::Closed>(command)) break;
    if (auto* content = std::get_if<ClipContent>(&command)) {
      // Remembering the written content's fingerprint keeps it from being echoed. If the partner's
      // text is written with fingerprint 7, the poll below also gives 7, equals last, and nothing
      // is sent back.
      if (auto f = backend->set(*content)) last = *f;
      else logger()->info("clipboard write failed: {}", f.error().to_string());
    }
    auto polled = backend->poll();
    if (!polled || (last && polled->first == *last)) continue;
    last = polled->first;  // a conversion that fails is not tried again
    // The conversion runs after the fingerprint check, so unchanged content is not converted on
    // every poll.
    if (auto c = polled->second()) {
      if (!changes->send(std::move(*c))) break;
    }
  }
  // The backend is created, used and released on this one thread.
  backend.reset();
  changes->close();
}

// For "/" both attempts give an empty name, which send_files leaves out of its note.
std::string last_component(const fs::path& p) {
  auto name = p.filename();
  if (name.empty()) name = p.parent_path().filename();  // "folder/" names the folder
  return text::lossy_utf8(name.native());
}

// Counts the files below the received items without following links; false once a limit is
// passed.
bool within_limits(const std::vector<fs::path>& items) {
  // Walks with an explicit list instead of recursion, so deep folders cannot exhaust the stack. A
  // link counts as one file with the link's own size, and folders themselves count as nothing.
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::vector<fs::path> todo(items.begin(), items.end());
  while (!todo.empty()) {
    auto p = std::move(todo.back());
    todo.pop_back();
    struct stat st {};
    // An entry that cannot be examined is left out of the count.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
        todo.push_back(it->path());
      continue;
    }
    ++count;
    bytes += static_cast<std::uint64_t>(st.st_size);
    // Exactly the maximum still passes. Checking after every file ends the walk early on a huge
    // tree.
    if (count > kClipboardFilesMax || bytes > kClipboardBytesMax) return false;
  }
  return true;
}

}  // namespace

// State held jointly by the ClipboardSync, the sender task and queued disk jobs. map_mu guards the
// per-group maps and group_mu the current group; the two are not held together, and notes are
// raised with neither held, so a note callback may call back in.
struct ClipboardSync::Shared : std::enable_shared_from_this<ClipboardSync::Shared> {
  explicit Shared(Options options) : o(std::move(options)) {}
  Options o;
  std::shared_ptr<CommandQueue> commands = std::make_shared<CommandQueue>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ChangeQueue> changes;
  std::shared_ptr<ChangeSink> sink;
  // Written in start before any callback is registered, and afterwards just read, which is why it
  // needs no lock.
  std::optional<std::string> root_problem;  // set when received files cannot be kept safely

  std::mutex map_mu;
  // Sets still arriving. An entry can exist before its announcement, because files may finish
  // first; its expected count is then empty.
  std::map<std::uint64_t, IncomingCopy> copies;
  std::set<std::uint64_t> refused;  // groups whose files are deleted as they arrive
  // Keeps the counted file ids, so that a repeated report can be told from a file beyond the
  // announced number.
  std::map<std::uint64_t, std::set<std::uint64_t>> completed;  // groups put on the clipboard

  // What the copied files being received may still take, by group: each file's announced size
  // is counted when its header arrives, so a set that lies about its size is stopped before
  // its bytes are on the disk. All groups together stay within the limits too.
  struct Budget {
    std::optional<std::uint64_t> bytes_limit;  // the set's announced total
    std::optional<std::uint64_t> files_limit;  // the set's announced number of files
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
  };
  // An entry outlives the completion of its set and keeps counting towards the overall total until
  // a refusal or the next announcement removes it.
  std::map<std::uint64_t, Budget> budgets;  // under map_mu

  std::mutex group_mu;
  // The last announced group, whose folder is removed when another group is announced.
  std::optional<std::uint64_t> current_group;

  // Decides on a file from its header, before its content is stored. Test and booking happen under
  // one lock, so two files arriving together cannot both take the last free room.
  Status admit(std::uint64_t group, std::uint64_t id, std::uint64_t size) {
    {
      std::lock_guard lock(map_mu);
      if (refused.contains(group)) return fail(kRefusedCopy);
      std::uint64_t all_bytes = 0, all_files = 0;
      for (const auto& [g, b] : budgets) {
        all_bytes += b.bytes;
        all_files += b.files;
      }
      // Creates an empty budget for a set not yet announced; until the announcement comes, the
      // general maximums apply to it.
      Budget& b = budgets[group];
      // An announcement can lower the limit but not raise it above the maximum.
      const std::uint64_t bytes_limit = std::min(b.bytes_limit.value_or(kClipboardBytesMax), kClipboardBytesMax);
      const std::uint64_t files_limit = std::min(b.files_limit.value_or(kClipboardFilesMax), kClipboardFilesMax);
      // Each size is compared with the room left instead of being added first, since a huge size
      // could overflow a sum; the test before each subtraction keeps that from wrapping. With 100
      // bytes announced and 80 booked, a file of 20 is admitted and one of 21 refuses the whole
      // set.
      const bool over = b.bytes > bytes_limit || size > bytes_limit - b.bytes ||
                        b.files + 1 > files_limit || all_bytes > kClipboardBytesMax ||
                        size > kClipboardBytesMax - all_bytes || all_files + 1 > kClipboardFilesMax;
      if (!over) {
        b.bytes += size;
        b.files += 1;
        return {};
      }
      // Gives the refused set's share of the overall total back to the other sets.
      budgets.erase(group);
      completed.erase(group);
      refuse_locked(group);
    }
    logger()->info("copied file {} of set {} refused: the set is larger than announced or allowed", id, group);
    blocking([group] { files::remove_tree(files::clipboard_dir(group)); });
    note({ClipboardNote::Problem{kRemoteTooManyFiles}});
    return fail(kRefusedCopy);
  }

  void note(ClipboardNote n) const {
    if (o.note) o.note(std::move(n));
  }

  // Without a pool the work runs at once on the caller's thread. on_file calls this with map_mu
  // held, so the work it passes must not lock map_mu.
  void blocking(std::function<void()> work) const {
    if (o.runtime.blocking) asio::post(*o.runtime.blocking, std::move(work));
    else work();
  }

  void send(protocol::ClipboardContent content) const {
    if (o.tx) o.tx->send(protocol::Payload{protocol::Clipboard{std::move(content)}});
  }

  // The files of `group` are not kept: its folder goes and later arrivals are deleted.
  void refuse_locked(std::uint64_t group) {
    // The caller holds map_mu. This changes the records alone; removing the folder is left to the
    // caller.
    copies.erase(group);
    refused.insert(group);
  }

  // Takes the report of one finished file, with no path when its transfer failed. A refused
  // group's file is deleted, a completed group's file is either a repeat or one too many, and any
  // other is counted and may complete its set.
  void on_file(std::uint64_t group, std::uint64_t id, std::optional<fs::path> path) {
    bool over = false;
    {
      std::lock_guard lock(map_mu);
      if (refused.contains(group)) {
        // A file admitted before the refusal may have made the set's folder again after the
        // refusal removed it: the folder goes with the file.
        blocking([group, p = path] {
          if (p) files::remove_tree(*p);
          files::remove_tree(files::clipboard_dir(group));
        });
        return;
      }
      if (auto done = completed.find(group); done != completed.end()) {
        if (done->second.contains(id)) return;  // a late second report of a counted file
        // More files than the announcement named: the partner's word no longer holds.
        completed.erase(done);
        refuse_locked(group);
        over = true;
      } else {
        auto& copy = copies[group];
        if (!copy.seen.insert(id).second) return;  // each file counts once
        // A failed file is in seen as well, so it counts towards completion and one failure does
        // not leave the set waiting for ever.
        if (!path) ++copy.failed;
        else if (std::find(copy.received.begin(), copy.received.end(), *path) == copy.received.end())
          copy.received.push_back(*path);
        // Before the announcement the general maximum stands in for the expected number.
        if (copy.seen.size() > copy.expected.value_or(kClipboardFilesMax)) {
          refuse_locked(group);
          over = true;
        }
      }
    }
    if (over) {
      blocking([group] { files::remove_tree(files::clipboard_dir(group)); });
      note({ClipboardNote::Problem{kRemoteTooManyFiles}});
      return;
    }
    check(group);
  }

  // Called after a file and after the announcement, since either may come last. The set is taken
  // out of the map under the lock, so one caller alone finishes it. With 3 announced, 2 received
  // and 1 failed, seen reaches 3: two files go to the clipboard and a note reports one failure.
  void check(std::uint64_t group) {
    IncomingCopy done;
    {
      std::lock_guard lock(map_mu);
      auto it = copies.find(group);
      if (it == copies.end() || !it->second.expected || it->second.seen.size() < *it->second.expected)
        return;
      done = std::move(it->second);
      copies.erase(it);
      // Copied, not moved, because done still goes to the job below.
      completed[group] = done.seen;
    }
    // What arrived is measured again before it goes onto the clipboard: the announcement is the
    // partner's word, the disk is not.
    blocking([self = shared_from_this(), group, done = std::move(done)] {
      if (!done.received.empty() && !within_limits(done.received)) {
        files::remove_tree(files::clipboard_dir(group));
        self->note({ClipboardNote::Problem{kRemoteTooManyFiles}});
        return;
      }
      if (!done.received.empty()) {
        // The write happens later on the clipboard thread; the Ready note does not wait for it.
        self->commands->push(ClipContent{device::Files{done.received}});
        self->note({ClipboardNote::Ready{done.received.size()}});
      }
      // If every file failed, this is the only note of the set.
      if (done.failed > 0)
        self->note({ClipboardNote::Problem{fmt::format("{} copied file(s) couldn't be transferred",
                                                       done.failed)}});
    });
  }

  // Makes the announced set the current one, drops all others and merges in what has already
  // arrived for it. The decision is made under map_mu; folders and notes are handled after it is
  // released.
  void on_files(const protocol::ClipboardFiles& f) {
    // An announcement without names changes nothing, so the set before it stays current.
    if (f.names.empty()) return;
    std::optional<std::uint64_t> old;
    {
      std::lock_guard lock(group_mu);
      old = std::exchange(current_group, f.group_id);
    }
    const bool too_much = f.names.size() > kClipboardFilesMax || f.total_size > kClipboardBytesMax;
    std::vector<std::uint64_t> abandoned;
    bool complete_now = false;
    {
      std::lock_guard lock(map_mu);
      IncomingCopy copy;
      // Files of this set that finished before the announcement stay counted.
      if (auto it = copies.find(f.group_id); it != copies.end()) copy = std::move(it->second);
      for (const auto& [g, c] : copies)
        if (g != f.group_id) abandoned.push_back(g);
      copies.clear();
      refused.clear();
      completed.clear();
      // Only the announced set may go on receiving; what it already took counts.
      Budget budget;
      if (auto it = budgets.find(f.group_id); it != budgets.end()) budget = it->second;
      budget.bytes_limit = f.total_size;
      budget.files_limit = f.names.size();
      budgets.clear();
      budgets.emplace(f.group_id, budget);
      // Files admitted ahead of the announcement may already exceed it: with 500 bytes booked and
      // 400 announced, the set is refused here.
      if (budget.bytes > f.total_size || budget.files > f.names.size()) refused.insert(f.group_id);
      if (too_much || root_problem || refused.contains(f.group_id)) {
        refused.insert(f.group_id);
      } else {
        copy.expected = f.names.size();
        if (copy.seen.size() > *copy.expected) refused.insert(f.group_id);
        else {
          copies.emplace(f.group_id, std::move(copy));
          // Means just that the set may be complete; check compares the counts.
          complete_now = true;
        }
      }
    }
    // Asked again under the lock, so a refusal made by another thread in the meantime is included.
    const bool refuse = refused_now(f.group_id);
    blocking([old, next = f.group_id, abandoned, refuse] {
      files::replace_clipboard_copy(old, next);
      for (auto g : abandoned) files::remove_tree(files::clipboard_dir(g));
      if (refuse) files::remove_tree(files::clipboard_dir(next));
    });
    if (refuse) {
      note({ClipboardNote::Problem{root_problem ? fmt::format("Copied files can't be received: {}", *root_problem)
                                                : std::string(kRemoteTooManyFiles)}});
      return;
    }
    if (complete_now) check(f.group_id);
  }

  bool refused_now(std::uint64_t group) {
    std::lock_guard lock(map_mu);
    return refused.contains(group);
  }
};

namespace clipboard {

System::System(std::unique_ptr<device::Clipboard> clipboard) : clipboard_(std::move(clipboard)) {}
System::~System() = default;

// The fingerprint is available at once, while the content is converted when the caller asks. The
// snapshot sits behind a shared pointer, so copies of the conversion share it; converting moves
// the content out, so call it once.
std::optional<std::pair<std::uint64_t, ClipboardBackend::Conversion>> System::poll() {
  auto snap = clipboard_->snapshot();
  if (!snap) return std::nullopt;
  const auto fp = snap->fingerprint;
  auto held = std::make_shared<device::Snapshot>(std::move(*snap));
  return std::pair{fp, Conversion([held]() -> std::optional<ClipContent> {
                     return std::move(*held).into_content();
                   })};
}

Result<std::uint64_t> System::set(const ClipContent& content) { return clipboard_->set(content); }

Result<std::unique_ptr<ClipboardBackend>> system_clipboard() {
#ifdef TERVALON_SYSTEM_CLIPBOARD
  auto opened = device::open_system_clipboard();
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::make_unique<System>(std::make_unique<device::Clipboard>(std::move(*opened)));
#else
  return fail("no system clipboard in this build");
#endif
}

// Announces the copied paths as one group, then hands each file to the service under that group's
// id. It walks folders on disk, so sender_task runs it through blocking.
void send_files(const std::shared_ptr<PayloadQueue>& tx, const FileService& service,
                const std::vector<fs::path>& paths, const ClipboardNoteCallback& note,
                bool peer_folders) {
  const auto problem = [&](std::string text) {
    if (note) note({ClipboardNote::Problem{std::move(text)}});
  };
  if (!service.allowed()) return;
  bool any_folder = false;
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) any_folder = true;
  }
  // One folder stops the whole copy, plain files included, when the partner cannot receive
  // folders.
  if (any_folder && !peer_folders) return problem(kOlderPeer);
  auto expanded = files::expand_paths(paths, kClipboardFilesMax, kClipboardBytesMax);
  if (!expanded) return problem(kTooManyFiles);
  // Nothing to send: a note explains it if a folder was copied, otherwise the copy ends silently.
  if (expanded->empty()) {
    if (any_folder) problem(kEmptyFolders);
    return;
  }
  protocol::ClipboardFiles announce;
  announce.group_id = files::new_transfer_id();
  for (const auto& f : *expanded) {
    auto name = text::lossy_utf8(f.path.filename().native());
    // A file x.txt with folder "docs/a" is announced as "docs/a/x.txt"; one without a folder goes
    // by its bare name.
    announce.names.push_back(f.folder.empty() ? name : f.folder + "/" + name);
    announce.total_size += f.size;
  }
  // Kept separately because announce is moved into the message next, and the files still need the
  // id.
  const auto group = announce.group_id;
  // The announcement goes out before the first file stream opens.
  if (tx) tx->send(protocol::Payload{protocol::Clipboard{protocol::ClipboardContent{std::move(announce)}}});
  for (const auto& f : *expanded)
    service.send_path_in_group(files::new_transfer_id(), f.path, group, f.folder);
  // Names what the user copied, not the expanded files: a folder of 40 files appears as one name.
  ClipboardNote::Sending sending;
  for (const auto& p : paths) {
    auto name = last_component(p);
    if (!name.empty()) sending.names.push_back(std::move(name));
  }
  if (note) note({std::move(sending)});
}

}  // namespace clipboard

namespace {

// Holds both the queue and the shared state, so they live until the queue is closed and drained,
// which ends the loop.
Task<void> sender_task(std::shared_ptr<ChangeQueue> changes, std::shared_ptr<ClipboardSync::Shared> sh) {
  for (;;) {
    auto next = co_await changes->recv();
    if (!next) co_return;
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, device::Text>) {
            if (v.text.size() <= kClipboardTextMax) sh->send(protocol::ClipboardText{std::move(v.text)});
            else sh->note({ClipboardNote::Problem{kTextTooLarge}});
          } else if constexpr (std::is_same_v<T, device::Image>) {
            if (v.png.size() <= kClipboardPngMax)
              sh->send(protocol::ClipboardImage{v.width, v.height, std::move(v.png)});
            else sh->note({ClipboardNote::Problem{kImageTooLarge}});
          } else {
            // Expanding paths reads the disk, so it leaves the executor's threads. The captured sh
            // keeps the options alive until the job has run.
            sh->blocking([sh, paths = std::move(v.paths)] {
              clipboard::send_files(sh->o.tx, sh->o.files, paths, sh->o.note, sh->o.peer_folders);
            });
          }
        },
        next->value);
  }
}

}  // namespace

// Gives null when the clipboard cannot be opened or its thread cannot be started, so the caller
// must be ready to run without one.
Task<std::unique_ptr<ClipboardSync>> ClipboardSync::start(Options options) {
  // Wraps the note callback so that Ready and Problem notes also reach the partner as text. They
  // arrive there as Remote notes, which are not relayed, so two sides that both relay do not
  // bounce a note back and forth.
  if (options.relay_notes) {
    auto user = std::move(options.note);
    options.note = [user, tx = options.tx](ClipboardNote n) {
      // The text is taken first because the note is moved into the user's callback below.
      std::optional<std::string> relayed;
      if (auto* r = std::get_if<ClipboardNote::Ready>(&n.value))
        relayed = fmt::format("{} copied item(s) ready to paste on the other computer", r->count);
      else if (auto* p = std::get_if<ClipboardNote::Problem>(&n.value))
        relayed = p->text;
      if (user) user(std::move(n));
      if (relayed && tx)
        tx->send(protocol::Payload{protocol::Clipboard{protocol::ClipboardNote{std::move(*relayed)}}});
    };
  }
  auto sh = std::make_shared<Shared>(std::move(options));
  auto changes = std::make_shared<ChangeQueue>();
  sh->changes = changes;
  sh->sink = std::make_shared<ChangeSink>(changes.get());
  // The sink is connected before the thread starts, so its first change already has a queue to go
  // to.
  changes->attach(sh->sink);

  auto ready = std::make_shared<std::promise<bool>>();
  auto reported = ready->get_future().share();
  try {
    std::thread(clipboard_thread, sh->o.factory, sh->commands, sh->stop, std::move(*ready), sh->sink,
                sh->o.timing.poll_interval)
        .detach();
  } catch (const std::system_error& e) {
    logger()->info("clipboard unavailable: spawn clipboard thread: {}", e.what());
    co_return nullptr;
  }
  // The report and the folder check both touch devices or the disk: off the runtime's threads.
  // Only plain pointers in this lambda: g++ 12 destroys captured owners twice when the lambda
  // is handed into a co_await expression.
  const std::shared_future<bool>* waited = &reported;
  // The pointer stays valid across the co_await, since reported lives in this coroutine's frame.
  auto wait = [waited]() -> std::pair<bool, std::optional<std::string>> {
    bool ok = false;
    try {
      ok = waited->get();
    } catch (const std::future_error&) {
      ok = false;  // the thread ended without a report
    }
    std::optional<std::string> root_problem;
    if (ok) {
      // Checked just when the clipboard opened; a failure is returned as text and does not fail
      // the start.
      if (auto root = files::clipboard_root(); !root) root_problem = root.error().to_string();
    }
    return {ok, root_problem};
  };
  std::pair<bool, std::optional<std::string>> outcome;
  if (sh->o.runtime.blocking) {
    auto r = co_await async::run_blocking(*sh->o.runtime.blocking, std::move(wait));
    outcome = std::move(r);
  } else {
    outcome = wait();
  }
  if (!outcome.first) {
    sh->sink->detach();
    co_return nullptr;
  }
  // A bad folder rules out incoming files alone; text, images and outgoing files keep working.
  if (outcome.second) {
    logger()->warn("copied files from the partner will be refused: {}", *outcome.second);
    sh->root_problem = outcome.second;
  }

  asio::co_spawn(sh->o.runtime.executor, sender_task(changes, sh), asio::detached);
  // The file service gets weak pointers, so its callbacks do not keep the state alive after the
  // session's clipboard ends.
  sh->o.files.on_clipboard_file(
      [weak = std::weak_ptr<Shared>(sh)](std::uint64_t group, std::uint64_t id,
                                         std::optional<fs::path> path) {
        if (auto s = weak.lock()) s->on_file(group, id, std::move(path));
      });
  sh->o.files.on_clipboard_admit([weak = std::weak_ptr<Shared>(sh)](std::uint64_t group,
                                                                   std::uint64_t id,
                                                                   std::uint64_t size) -> Status {
    // Once the state is gone, the file is refused instead of being admitted uncounted.
    if (auto s = weak.lock()) return s->admit(group, id, size);
    return fail("copied files are not taken in this session");
  });
  co_return std::unique_ptr<ClipboardSync>(new ClipboardSync(sh));
}

// The flag makes the thread leave without writing commands still queued, and closing the commands
// wakes it from its wait. Detaching stops new changes, and closing the change queue lets
// sender_task finish. The thread is not waited for.
ClipboardSync::~ClipboardSync() {
  shared_->stop->store(true);
  shared_->commands->close();
  shared_->sink->detach();
  shared_->changes->close();
}

// Sizes are checked on arrival too, whatever the partner checked before sending. Text and images
// are queued for the clipboard thread, so this does not wait for the clipboard.
void ClipboardSync::on_remote(const protocol::Clipboard& message) {
  if (!message.content) return;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, protocol::ClipboardText>) {
          if (v.text.size() > kClipboardTextMax) return shared_->note({ClipboardNote::Problem{kRemoteTextTooLarge}});
          shared_->commands->push(ClipContent{device::Text{v.text}});
        } else if constexpr (std::is_same_v<T, protocol::ClipboardImage>) {
          if (v.png.size() > kClipboardPngMax) return shared_->note({ClipboardNote::Problem{kRemoteImageTooLarge}});
          shared_->commands->push(ClipContent{device::Image{v.width, v.height, v.png}});
        } else if constexpr (std::is_same_v<T, protocol::ClipboardFiles>) {
          shared_->on_files(v);
        } else {
          shared_->note({ClipboardNote::Remote{v.text}});
        }
      },
      *message.content);
}

}  // namespace tervalon::session
