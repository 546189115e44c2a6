// Clipboard synchronisation between two sessions' sides over a real QUIC connection on 127.0.0.1,
// each with an in-memory clipboard.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>

#include "tervalon/clipboard/pasteboard.h"
#include "tervalon/services/clipboard_sync.h"
#include "tervalon/services/files.h"
#include "tervalon/services/testing/files_side.h"
#include "tervalon/services/testing/quic_pair.h"
#include "tervalon/transport/control.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/stream_types.h"

namespace tervalon::session {
namespace {

namespace fs = std::filesystem;
namespace device = tervalon::clipboard;
using namespace std::chrono_literals;
using testing::ControlPair;
using testing::QuicPair;
using testing::TempDir;
using testing::TestRuntime;

// The condition is tested before the clock, so it runs at least once and a success found late
// still counts. It runs on the calling thread every 5 ms while the pumps work elsewhere, so it may
// only read state that can be read during their work.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Missing parent folders are made first, and size 0 gives an empty file. The stream is a
// temporary, so the file is flushed and closed before this returns and a test can offer it at
// once.
void write_file(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// Carries queued payloads to the control stream in queue order. The loop ends when the queue
// yields nothing more or a send fails, and either way the stream is finished. The shared pointers
// are taken by value so that the coroutine keeps both objects alive after the constructor that
// spawned it returns.
Task<void> out_pump(std::shared_ptr<PayloadQueue> q, std::shared_ptr<transport::MsgSender> s) {
  for (;;) {
    auto p = co_await q->recv();
    if (!p) break;
    if (!co_await s->send_payload(std::move(*p))) break;
  }
  s->finish();
}

// One side: its clipboard, file service and clipboard synchronisation, with the pumps a session
// would run.
class ClipSide {
 public:
  // The order matters: the file service comes first because the options take a clone of it, and
  // the pumps come last because in_pump and accept_pump use files_ and sync_ as soon as a message
  // or stream arrives. The body uses connection_, since the parameter has been moved from.
  ClipSide(TestRuntime& rt, std::shared_ptr<transport::Connection> connection,
           transport::ControlStream control, bool relay_notes, bool peer_folders = true)
      : rt_(rt), connection_(std::move(connection)), tx_(PayloadQueue::create(rt.io().get_executor())) {
    files_.emplace(connection_, tx_, [](TransferEvent) {}, download_.path(), rt.runtime());
    // The factory captures this copy. The tests count on it showing the same contents as board_:
    // what they set through board() must reach the synchronisation, and what that writes must be
    // visible there.
    auto board = board_;
    ClipboardSync::Options o{
        .factory = [board]() -> Result<std::unique_ptr<ClipboardBackend>> {
          return std::make_unique<clipboard::System>(std::make_unique<device::Clipboard>(
              std::make_unique<device::MemoryPasteboard>(board)));
        },
        .tx = tx_,
        .files = files_->clone(),
        .note = [this](ClipboardNote n) {
          std::lock_guard lock(mu_);
          notes_.push_back(std::move(n));
        },
        .peer_folders = peer_folders,
        .relay_notes = relay_notes,
        .runtime = rt.runtime(),
        .timing = {.poll_interval = 20ms}};
    // Blocks until the start has finished, so sync_ is set before in_pump is spawned. The check
    // after it is not fatal, which is why in_pump tests the pointer before use.
    sync_ = rt.run(ClipboardSync::start(std::move(o)));
    EXPECT_TRUE(sync_);
    auto sender = std::make_shared<transport::MsgSender>(std::move(control.sender));
    auto receiver = std::make_shared<transport::MsgReceiver>(std::move(control.receiver));
    // Each pump gets a strand of its own, and its future is kept so that the destructor can wait
    // for it.
    pumps_.push_back(asio::co_spawn(asio::make_strand(rt.io()), out_pump(tx_, sender), asio::use_future));
    pumps_.push_back(asio::co_spawn(asio::make_strand(rt.io()), in_pump(receiver), asio::use_future));
    pumps_.push_back(asio::co_spawn(asio::make_strand(rt.io()), accept_pump(), asio::use_future));
  }
  ~ClipSide() {
    sync_.reset();
    files_->shutdown();
    // Closing the queue lets out_pump leave its loop, and closing the connection ends the two
    // receiving pumps. Both must come before the waits, which would otherwise run to their limit.
    // The waits come before the members go because in_pump and accept_pump reach them through
    // this.
    tx_->close();
    connection_->close(0, "bye");
    for (auto& p : pumps_) p.wait_for(10s);
  }

  device::MemoryPasteboard& board() { return board_; }
  // Returns a copy made under the lock, so a test can walk through it while further notices
  // arrive.
  std::vector<ClipboardNote> notes() const {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // Matches the whole notice, kind and text: a Problem and a Remote with the same words are
  // different notices.
  bool has_note(const ClipboardNote& n) const {
    auto all = notes();
    return std::find(all.begin(), all.end(), n) != all.end();
  }
  // Counts text messages that came in from the peer, whether or not they were then accepted for
  // the clipboard. This is how a test sees an echo that would leave the clipboard looking
  // unchanged.
  std::size_t texts_received() const { return texts_received_.load(); }
  ClipboardSync& sync() { return *sync_; }
  FileService& files() { return *files_; }
  // Lets a test queue messages directly, past the limits that the sending side applies to a real
  // copy.
  const std::shared_ptr<PayloadQueue>& tx() const { return tx_; }

 private:
  // The file service sees each payload first, and what it claims goes no further. Of the rest,
  // only clipboard messages are used. A receive error and the end of the stream both end the loop,
  // while a message without a payload is skipped.
  Task<void> in_pump(std::shared_ptr<transport::MsgReceiver> receiver) {
    for (;;) {
      auto m = co_await receiver->recv();
      if (!m || !*m) break;
      if (!(*m)->payload) continue;
      if (files_->on_message(*(*m)->payload)) continue;
      if (auto* c = std::get_if<protocol::Clipboard>(&*(*m)->payload)) {
        if (c->content && std::holds_alternative<protocol::ClipboardText>(*c->content)) ++texts_received_;
        if (sync_) sync_->on_remote(*c);
      }
    }
  }
  Task<void> accept_pump() {
    transport::StreamAcceptor acceptor(*connection_);
    for (;;) {
      auto s = co_await acceptor.accept_stream();
      // A failed accept concerns one stream and the loop goes on; an empty result means that no
      // more will come.
      if (!s) continue;
      if (!*s) break;
      if ((*s)->kind == transport::UniStream::Kind::File) files_->receive(std::move((*s)->stream));
    }
  }

  TestRuntime& rt_;
  std::shared_ptr<transport::Connection> connection_;
  std::shared_ptr<PayloadQueue> tx_;
  // Declared before files_, which saves into it, so the folder is removed only after the service
  // is destroyed.
  TempDir download_;
  device::MemoryPasteboard board_;
  std::optional<FileService> files_;
  std::unique_ptr<ClipboardSync> sync_;
  mutable std::mutex mu_;
  std::vector<ClipboardNote> notes_;
  // Written by in_pump and read by the test thread, hence atomic.
  std::atomic<std::size_t> texts_received_{0};
  std::vector<std::future<void>> pumps_;
};

// Two complete sides in one process, joined by a real connection. Only the host relays its notices
// to its peer, so the controller's user reads about both ends and the host's user only about the
// host.
class ClipboardSession : public ::testing::Test {
 protected:
  // The sides are built here and not in a constructor because a derived fixture sets peer_folders
  // in its own constructor, which runs before SetUp. The environment is set first so that the
  // sides already start with the temporary folder of this test.
  void SetUp() override {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
    pair.emplace(QuicPair::connect(rt));
    auto control = ControlPair::open(rt, *pair, protocol::Payload{protocol::Hello{}});
    controller.emplace(rt, pair->controller, std::move(*control.controller), false, peer_folders);
    host.emplace(rt, pair->host, std::move(*control.host), true, peer_folders);
  }
  void TearDown() override {
    // The sides close their connections and wait for their pumps, so they go before the pair and
    // while the environment still points at the test's folder.
    controller.reset();
    host.reset();
    pair.reset();
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // Both sides share this root because they share the process environment. Sets are told apart by
  // the folder each one gets below it.
  fs::path root() const { return tmp.path() / "Tervalon Clipboard"; }

  TempDir tmp;  // the temporary folder of both sides
  TempDir source;
  bool peer_folders = true;
  // Declared before the pair and the sides, which run on it, so it is destroyed after them.
  TestRuntime rt;
  std::optional<QuicPair> pair;
  std::optional<ClipSide> controller;
  std::optional<ClipSide> host;
};

TEST_F(ClipboardSession, TextAndImagesFollowInBothDirectionsAndAreNotEchoed) {
  controller->board().set_contents({.text = "hello from the controller"});
  ASSERT_TRUE(eventually([&] { return host->board().contents().text == "hello from the controller"; }));

  // 3 by 2 pixels of 4 bytes each, so the buffer holds 24 bytes.
  const device::RgbaImage image{3, 2, std::vector<std::uint8_t>(3 * 2 * 4, 0x7f)};
  host->board().set_contents({.image = image});
  ASSERT_TRUE(eventually([&] { return controller->board().contents().image.has_value(); }));
  EXPECT_EQ(*controller->board().contents().image, image);

  // What arrived and was written here is not sent back.
  std::this_thread::sleep_for(150ms);
  // The pause spans seven polls of 20 ms, time enough for either side to notice its own write and
  // send it back. The host's single text is the greeting from the controller.
  EXPECT_EQ(controller->texts_received(), 0u);
  EXPECT_EQ(host->texts_received(), 1u);

  // The largest text goes; one byte more stays here with a notice.
  std::string big(kClipboardTextMax, 'a');
  host->board().set_contents({.text = big});
  ASSERT_TRUE(eventually([&] { return controller->board().contents().text == big; }));
  host->board().set_contents({.text = big + "b"});
  const ClipboardNote too_large{ClipboardNote::Problem{"Copied text is too large to share (over 1 MB)"}};
  ASSERT_TRUE(eventually([&] { return host->has_note(too_large); }));
  // The host relays its problems to the controller's user.
  ASSERT_TRUE(eventually([&] {
    return controller->has_note({ClipboardNote::Remote{"Copied text is too large to share (over 1 MB)"}});
  }));
  // The refused text changed nothing here: the controller still has the last one that fitted.
  EXPECT_EQ(controller->board().contents().text, big);
}

TEST_F(ClipboardSession, CopiedFilesLandInAPrivateFolderPerSetAndGoOntoTheClipboard) {
  write_file(source.path() / "album" / "a.txt", 10);
  write_file(source.path() / "album" / "b.txt", 20);
  write_file(source.path() / "album" / "deep" / "c.txt", 30);
  write_file(source.path() / "single.bin", 5);
  controller->board().set_contents(
      {.files = std::vector<fs::path>{source.path() / "album", source.path() / "single.bin"}});

  ASSERT_TRUE(eventually([&] { return host->board().contents().files.has_value(); }));
  auto pasted = *host->board().contents().files;
  ASSERT_EQ(pasted.size(), 2u);
  // After sorting, "album" comes before "single.bin", so index 0 is the folder whatever the order
  // of arrival.
  std::sort(pasted.begin(), pasted.end());  // in order of arrival
  const auto group = pasted[0].parent_path();
  EXPECT_EQ(group.parent_path(), root());
  EXPECT_EQ(pasted[0].filename(), "album");
  EXPECT_EQ(pasted[1], group / "single.bin");
  EXPECT_EQ(fs::file_size(group / "album" / "deep" / "c.txt"), 30u);
  struct stat st {};
  // Unlike stat, lstat does not follow a link, so the mode checked next belongs to the root entry
  // itself.
  ASSERT_EQ(::lstat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Counts the copied items and not the files: the set holds four files, but the user copied one
  // folder and one file, so the number is 2.
  ASSERT_TRUE(eventually([&] { return host->has_note({ClipboardNote::Ready{2}}); }));
  EXPECT_TRUE(controller->has_note({ClipboardNote::Sending{{"album", "single.bin"}}}));
  ASSERT_TRUE(eventually([&] {
    return controller->has_note(
        {ClipboardNote::Remote{"2 copied item(s) ready to paste on the other computer"}});
  }));

  // The other way round; the controller's own notices stay on the controller.
  write_file(source.path() / "back.txt", 7);
  host->board().set_contents({.files = std::vector<fs::path>{source.path() / "back.txt"}});
  ASSERT_TRUE(eventually([&] {
    auto f = controller->board().contents().files;
    return f && f->size() == 1 && f->at(0).filename() == "back.txt";
  }));
  ASSERT_TRUE(eventually([&] { return controller->has_note({ClipboardNote::Ready{1}}); }));

  // A new set replaces the previous one's folder on the receiving side.
  controller->board().set_contents({.files = std::vector<fs::path>{source.path() / "single.bin"}});
  ASSERT_TRUE(eventually([&] {
    auto f = host->board().contents().files;
    return f && f->size() == 1 && f->at(0).parent_path() != group;
  }));
  // Waited for separately, since the old folder may still be there when the new set reaches the
  // clipboard.
  ASSERT_TRUE(eventually([&] { return !fs::exists(group); }));
  std::this_thread::sleep_for(100ms);
  // The controller was built without relaying, so none of its notices may show up here as a Remote
  // one.
  for (const auto& n : host->notes())
    EXPECT_FALSE(std::holds_alternative<ClipboardNote::Remote>(n.value));
}

TEST_F(ClipboardSession, OversizeSetsAreRefusedByTheReceiver) {
  // A partner that ignores the limits on its side.
  const ClipboardNote refused{ClipboardNote::Problem{
      "Files copied on the other computer are too many or too large to paste (max 1000 files, 2 GB)"}};
  // Only the number of names is over the limit, 1001 against 1000; the announced 1001 bytes are
  // far below the size limit.
  controller->tx()->send(protocol::Clipboard{protocol::ClipboardFiles{
      files::new_transfer_id(), std::vector<std::string>(1001, "f"), 1001}});
  ASSERT_TRUE(eventually([&] { return host->has_note(refused); }));
  controller->tx()->send(protocol::Clipboard{protocol::ClipboardFiles{
      files::new_transfer_id(), {"huge.iso"}, kClipboardBytesMax + 1}});
  // The second refusal has the same text as the first, so has_note would be true at once. Only the
  // count shows that another one arrived.
  ASSERT_TRUE(eventually([&] { return host->notes().size() == 2; }));

  controller->tx()->send(protocol::Clipboard{protocol::ClipboardText{std::string(kClipboardTextMax + 1, 't')}});
  ASSERT_TRUE(eventually([&] {
    return host->has_note({ClipboardNote::Problem{
        "Text copied on the other computer is too large to paste (over 1 MB)"}});
  }));
  EXPECT_FALSE(host->board().contents().text);

  // More files than announced: the set is refused and what arrived is deleted.
  write_file(source.path() / "one", 1);
  write_file(source.path() / "two", 2);
  const auto group = files::new_transfer_id();
  // Announces one item of 1 byte, then sends two files of 1 and 2 bytes under the same group.
  controller->tx()->send(protocol::Clipboard{protocol::ClipboardFiles{group, {"one"}, 1}});
  controller->files().send_path_in_group(files::new_transfer_id(), source.path() / "one", group, "");
  controller->files().send_path_in_group(files::new_transfer_id(), source.path() / "two", group, "");
  ASSERT_TRUE(eventually([&] {
    auto n = host->notes();
    // Two of these notices are left from the announcements above, so the third is the first that
    // this set can have caused.
    return std::count(n.begin(), n.end(), refused) >= 3;
  }));
  ASSERT_TRUE(eventually([&] { return !fs::exists(files::clipboard_dir(group)); }));
  // The first file may have completed the set before the second showed it was a lie; what it
  // put on the clipboard is gone from the disk.
  if (auto pasted = host->board().contents().files)
    for (const auto& p : *pasted) EXPECT_FALSE(fs::exists(p)) << p;
}

// Files a partner copies never leave our private folder: a link or another user's folder at
// the clipboard root, or at a set's folder, refuses them.
TEST_F(ClipboardSession, CopiedFilesNeverLandOutsideOurOwnFolder) {
  // The target of the planted links. It must still be empty after every case.
  TempDir elsewhere;
  write_file(source.path() / "secret.txt", 4);
  struct Case {
    const char* what;
    // Runs before the set is announced and gets its id, because two of the cases need the name of
    // the folder that the set would use.
    std::function<void(std::uint64_t group)> plant;
    bool needs_root;
  };
  const std::vector<Case> cases = {
      {"a link at the root",
       [&](std::uint64_t) {
         // Removes a link itself and not what it points to, so clearing up after an earlier case
         // can't touch the target.
         fs::remove_all(root());
         fs::create_directory_symlink(elsewhere.path(), root());
       },
       false},
      {"another user's folder at the root",
       [&](std::uint64_t) {
         fs::remove_all(root());
         fs::create_directory(root());
         ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
         ::chmod(root().c_str(), 0777);
       },
       true},
      {"a link at the set's folder",
       [&](std::uint64_t group) {
         fs::remove_all(root());
         // Makes a proper root again first, so that the set's own folder is the only thing wrong
         // in this case.
         ASSERT_TRUE(files::clipboard_root());
         fs::create_directory_symlink(elsewhere.path(), files::clipboard_dir(group));
       },
       false},
      {"another user's folder at the set's folder",
       [&](std::uint64_t group) {
         fs::remove_all(root());
         ASSERT_TRUE(files::clipboard_root());
         fs::create_directory(files::clipboard_dir(group));
         ASSERT_EQ(::chown(files::clipboard_dir(group).c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
    const auto group = files::new_transfer_id();
    c.plant(group);
    // Notices pile up over the cases, so each one waits for the count to grow past its own
    // starting point.
    const auto before = host->notes().size();
    controller->tx()->send(protocol::Clipboard{protocol::ClipboardFiles{group, {"secret.txt"}, 4}});
    controller->files().send_path_in_group(files::new_transfer_id(), source.path() / "secret.txt",
                                           group, "");
    ASSERT_TRUE(eventually([&] { return host->notes().size() > before; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_FALSE(host->board().contents().files);
    std::error_code ec;
    // The error code makes a missing root, or one that vanishes during the walk, end the loop
    // instead of throwing. Linked folders met below the root are not entered.
    for (fs::recursive_directory_iterator it(root(), ec), end; !ec && it != end; it.increment(ec)) {
      EXPECT_NE(it->path().filename(), "secret.txt") << it->path();
    }
    fs::remove_all(root());
  }
}

// Writes a file stream by hand, as a partner that ignores its own limits would.
Task<Status> send_raw_file(std::shared_ptr<transport::Connection> c, protocol::FileHeader header,
                           std::size_t bytes) {
  auto stream = co_await transport::open_file_stream(*c);
  if (!stream) co_return std::unexpected(stream.error());
  if (auto h = co_await transport::send_msg(**stream, header); !h) co_return h;
  std::vector<std::uint8_t> data(64 * 1024, 'x');
  // Sends whole blocks of 64 KiB, so the total is rounded up to a multiple of that; the 4 MB used
  // below are exactly 64 blocks.
  for (std::size_t sent = 0; sent < bytes; sent += data.size()) {
    // A failed write counts as success because the receiver is expected to stop the stream. Only a
    // failure to open the stream or to send the header reaches the caller as an error.
    if (auto w = co_await (*stream)->write_all(data); !w) co_return Status{};  // stopped: fine
  }
  (void)(*stream)->finish();
  co_return Status{};
}

TEST_F(ClipboardSession, ASetThatLiesAboutItsSizeIsStoppedBeforeItsBytesAreOnTheDisk) {
  const ClipboardNote refused{ClipboardNote::Problem{
      "Files copied on the other computer are too many or too large to paste (max 1000 files, 2 GB)"}};
  // Announced as 1 byte, streamed as 8 MB.
  write_file(source.path() / "big.bin", 8 << 20);
  const auto group = files::new_transfer_id();
  controller->tx()->send(protocol::Clipboard{protocol::ClipboardFiles{group, {"big.bin"}, 1}});
  controller->files().send_path_in_group(files::new_transfer_id(), source.path() / "big.bin", group, "");
  ASSERT_TRUE(eventually([&] { return host->has_note(refused); }));
  ASSERT_TRUE(eventually([&] { return !fs::exists(files::clipboard_dir(group)); }));
  EXPECT_FALSE(host->board().contents().files);

  // No announcement, and a header over the 2 GB limit: refused before a byte is written.
  const auto group2 = files::new_transfer_id();
  // The size in the header is one byte over the limit while only 4 MB are ever sent, so the
  // refusal has to come from the header and not from counting what arrives.
  const protocol::FileHeader huge{files::new_transfer_id(), "huge.iso", kClipboardBytesMax + 1, group2, ""};
  auto sent = rt.run(send_raw_file(pair->controller, huge, 4 << 20));
  ASSERT_TRUE(sent) << sent.error().to_string();
  ASSERT_TRUE(eventually([&] {
    auto n = host->notes();
    // One refusal from the announced set above and one from this stream.
    return std::count(n.begin(), n.end(), refused) == 2;
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(files::clipboard_dir(group2)));
}

class OlderPartner : public ClipboardSession {
 protected:
  // Early enough to count, since the sides are built later, in SetUp. Both sides then treat their
  // peer as unable to take folders.
  OlderPartner() { peer_folders = false; }
};

TEST_F(OlderPartner, FoldersAreNotSentButSingleFilesAre) {
  write_file(source.path() / "dir" / "x", 1);
  fs::create_directories(source.path() / "empty1");
  fs::create_directories(source.path() / "empty2");
  write_file(source.path() / "file.txt", 3);
  controller->board().set_contents({.files = std::vector<fs::path>{source.path() / "dir"}});
  ASSERT_TRUE(eventually([&] {
    return controller->has_note({ClipboardNote::Problem{
        "The other computer runs an older Tervalon that can't receive folders; update it, or use "
        "Files instead"}});
  }));
  controller->board().set_contents({.files = std::vector<fs::path>{source.path() / "file.txt"}});
  ASSERT_TRUE(eventually([&] { return host->board().contents().files.has_value(); }));
  EXPECT_EQ(host->board().contents().files->at(0).filename(), "file.txt");
}

// Calls the sending function directly, with no peer and no pumps. The notices are checked straight
// after each call, without waiting, so they must be reported before it returns.
TEST(ClipboardSends, LimitsAndEmptySelectionsOnTheSendingSide) {
  TempDir tmp;
  TestRuntime rt;
  auto tx = PayloadQueue::create(rt.io().get_executor());
  // The null connection is enough because no call in this test should get as far as opening a
  // stream.
  FileService service(nullptr, tx, [](TransferEvent) {}, tmp.path(), rt.runtime());
  std::vector<ClipboardNote> notes;
  const auto note = [&](ClipboardNote n) { notes.push_back(std::move(n)); };

  fs::create_directories(tmp.path() / "e1");
  fs::create_directories(tmp.path() / "e2");
  clipboard::send_files(tx, service, {tmp.path() / "e1", tmp.path() / "e2"}, note, true);
  clipboard::send_files(tx, service, {tmp.path() / "missing"}, note, true);
  // One notice for both calls: two empty folders are reported together, and a path that doesn't
  // exist adds none.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], (ClipboardNote{ClipboardNote::Problem{"Empty folders aren't copied"}}));

  // The files are empty, so only their number, 1001, breaks a limit. They lie in one copied
  // folder, which shows that its contents are counted and not just the selected item.
  for (int i = 0; i < 1001; ++i) write_file(tmp.path() / "many" / std::to_string(i), 0);
  clipboard::send_files(tx, service, {tmp.path() / "many"}, note, true);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1], (ClipboardNote{ClipboardNote::Problem{
                          "Too many or too large files to copy & paste (max 1000 files, 2 GB); use "
                          "Files instead"}}));
  // Nothing drains this queue, so an announcement from any of the calls above would still be in
  // it.
  EXPECT_FALSE(tx->try_recv());

  // With file access off, even a single file that is within the limits is dropped without a notice
  // or an announcement.
  service.set_allowed(false);
  clipboard::send_files(tx, service, {tmp.path() / "many" / "1"}, note, true);
  EXPECT_EQ(notes.size(), 2u);
  EXPECT_FALSE(tx->try_recv());
}

}  // namespace
}  // namespace tervalon::session
