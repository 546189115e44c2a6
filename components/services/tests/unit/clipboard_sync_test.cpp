/*
 * Tests ClipboardSync against an in-memory board, and the clipboard folders on disk. In the
 * fixture a copy on the board is noticed by polling and leaves through the tx queue, while
 * on_remote and the file service's clipboard_file_done feed the other direction and end in board
 * writes and notes. The service works in the background, so tests wait with eventually instead of
 * checking at once. The ClipboardFolders tests call the files functions directly and steer them
 * through TMPDIR and XDG_RUNTIME_DIR, which belong to the whole process.
 */
#include "tervalon/services/clipboard_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tervalon/services/files.h"
#include "tervalon/services/testing/files_side.h"
#include "tervalon/services/testing/quic_pair.h"

namespace tervalon::session {
namespace {

namespace fs = std::filesystem;
namespace device = tervalon::clipboard;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestRuntime;

// Calls pred every 2 ms on the calling thread until it holds or the limit has passed. The deadline
// is looked at after a failed call, so pred runs at least once even with a limit of zero. A pred
// that drains a queue must check or keep what it took, because the next call won't see it again.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A clipboard in memory that hands out content as it is, counting conversions.
struct Board {
  std::mutex mu;
  std::optional<ClipContent> current;
  std::vector<ClipContent> written;
  // Goes up when a Conversion runs, not when poll hands one out, so a test can tell a look at the
  // fingerprint from a real read.
  int conversions = 0;

  void copy(ClipContent c) {
    std::lock_guard lock(mu);
    current = std::move(c);
  }
  std::vector<ClipContent> writes() {
    std::lock_guard lock(mu);
    return written;
  }
};

class FakeBackend : public ClipboardBackend {
 public:
  explicit FakeBackend(std::shared_ptr<Board> b) : b_(std::move(b)) {}
  std::optional<std::pair<std::uint64_t, Conversion>> poll() override {
    std::lock_guard lock(b_->mu);
    if (!b_->current) return std::nullopt;
    // The lambda locks the board again when it runs, so it must not be called while b->mu is held:
    // std::mutex is not recursive. Here it is only built and returned, with its own copy of the
    // content.
    return std::pair{b_->current->fingerprint(), Conversion([b = b_, c = *b_->current] {
                       std::lock_guard lock(b->mu);
                       ++b->conversions;
                       return std::optional<ClipContent>(c);
                     })};
  }
  Result<std::uint64_t> set(const ClipContent& c) override {
    std::lock_guard lock(b_->mu);
    b_->written.push_back(c);
    // The written content becomes current, so the next poll reports it under the fingerprint
    // returned here. That lets a test see whether ClipboardSync would send its own write back.
    b_->current = c;
    return c.fingerprint();
  }

 private:
  std::shared_ptr<Board> b_;
};

class ClipboardSyncTest : public ::testing::Test {
 protected:
  // Both variables point into this test's own folder, so the clipboard folders made and removed
  // here stay away from the user's real ones.
  void SetUp() override {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    // sync goes first, while the variables still name the temporary folder and the board, service
    // and runtime still exist.
    sync.reset();
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // With opens false the factory returns an error and sync is expected to end up null. relay_notes
  // is true for the host's side, which passes its own notices to the partner, and false for the
  // controller's.
  void start(bool relay_notes, bool opens = true) {
    ClipboardSync::Options o{
        .factory = [b = board, opens]() -> Result<std::unique_ptr<ClipboardBackend>> {
          if (!opens) return fail("no display");
          return std::make_unique<FakeBackend>(b);
        },
        .tx = tx,
        .files = service,
        .note = [this](ClipboardNote n) {
          // The callback may run on another thread than the test, so notes has a mutex of its own,
          // separate from the board's.
          std::lock_guard lock(mu);
          notes.push_back(std::move(n));
        },
        .peer_folders = true,
        .relay_notes = relay_notes,
        .runtime = rt.runtime(),
        .timing = {.poll_interval = 5ms}};
    sync = rt.run(ClipboardSync::start(std::move(o)));
  }

  std::vector<ClipboardNote> all_notes() {
    std::lock_guard lock(mu);
    return notes;
  }
  // Empties the queue, so what one call returns the next won't, and callers that wait over several
  // calls gather the results themselves. Each payload has to be a Clipboard with content: std::get
  // throws on another kind.
  std::vector<protocol::ClipboardContent> sent() {
    std::vector<protocol::ClipboardContent> out;
    while (auto p = tx->try_recv()) out.push_back(*std::get<protocol::Clipboard>(*p).content);
    return out;
  }
  // Plays the partner's announcement of n files. They are all named "f", since the tests tell
  // files apart by the number and path given to clipboard_file_done.
  void announce(std::uint64_t group, std::size_t n) {
    sync->on_remote(protocol::Clipboard{protocol::ClipboardFiles{
        group, std::vector<std::string>(n, "f"), n}});
  }

  // The order of these members matters: they are destroyed from the last to the first, so sync
  // goes before the notes and mutex its callback uses, and the runtime outlives the queue and the
  // service built on it.
  TempDir tmp;
  TestRuntime rt;
  std::shared_ptr<Board> board = std::make_shared<Board>();
  std::shared_ptr<PayloadQueue> tx = PayloadQueue::create(rt.io().get_executor());
  // There is no connection, because these tests report finished files by hand through
  // clipboard_file_done.
  FileService service{nullptr, tx, [](TransferEvent) {}, tmp.path(), rt.runtime()};
  std::mutex mu;
  std::vector<ClipboardNote> notes;
  std::unique_ptr<ClipboardSync> sync;
};

TEST_F(ClipboardSyncTest, NoServiceWhenTheClipboardCannotBeOpened) {
  start(false, false);
  EXPECT_FALSE(sync);
}

TEST_F(ClipboardSyncTest, WhatWasThereAtTheStartIsNotSentButLaterCopiesAre) {
  board->copy(ClipContent{device::Text{"old"}});
  start(false);
  ASSERT_TRUE(sync);
  // Eight poll intervals, time for the old text to be seen several times. A conversion count of 0
  // then shows that it was passed over by its fingerprint alone.
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(board->conversions, 0);

  board->copy(ClipContent{device::Text{"new"}});
  std::vector<protocol::ClipboardContent> got;
  ASSERT_TRUE(eventually([&] {
    auto more = sent();
    got.insert(got.end(), more.begin(), more.end());
    return !got.empty();
  }));
  EXPECT_EQ(got.at(0), protocol::ClipboardContent{protocol::ClipboardText{"new"}});

  // Images: the largest PNG goes, one byte more stays with a notice.
  board->copy(ClipContent{device::Image{2, 2, std::vector<std::uint8_t>(kClipboardPngMax, 1)}});
  // This predicate keeps nothing between calls, which works because one payload is expected: the
  // call that drains it also checks its size.
  ASSERT_TRUE(eventually([&] {
    auto more = sent();
    return more.size() == 1 &&
           std::get<protocol::ClipboardImage>(more[0]).png.size() == kClipboardPngMax;
  }));
  board->copy(ClipContent{device::Image{2, 2, std::vector<std::uint8_t>(kClipboardPngMax + 1, 1)}});
  ASSERT_TRUE(eventually([&] {
    return !all_notes().empty() &&
           all_notes().back() == ClipboardNote{ClipboardNote::Problem{"Copied image is too large to share"}};
  }));
  EXPECT_TRUE(sent().empty());
}

TEST_F(ClipboardSyncTest, ContentFromThePartnerIsWrittenAndNotSentBack) {
  start(false);
  sync->on_remote(protocol::Clipboard{protocol::ClipboardText{"from there"}});
  sync->on_remote(protocol::Clipboard{});  // no content: ignored
  ASSERT_TRUE(eventually([&] { return board->writes().size() == 1; }));
  EXPECT_EQ(board->writes()[0], ClipContent{device::Text{"from there"}});
  // The write made the text current on the board, so polls during this wait do meet a new
  // fingerprint. An empty queue shows that the service knows it as its own.
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(sent().empty());
}

TEST_F(ClipboardSyncTest, GroupsCompleteOnceEveryFileIsCountedWhateverTheOrder) {
  start(false);
  const auto a = tmp.path() / "a";
  const auto b = tmp.path() / "b";
  const auto c = tmp.path() / "c";

  // Files before their announcement; a second report of one file counts once.
  service.clipboard_file_done(10, 1, a);
  service.clipboard_file_done(10, 1, a);
  service.clipboard_file_done(10, 2, b);
  announce(10, 2);
  // The three reports carry the numbers 1, 1 and 2, so the group of two is complete with a and b.
  // Write and note are awaited together because one may be visible before the other.
  ASSERT_TRUE(eventually([&] { return board->writes().size() == 1 && all_notes().size() == 1; }));
  EXPECT_EQ(board->writes()[0], (ClipContent{device::Files{{a, b}}}));
  EXPECT_EQ(all_notes(), (std::vector{ClipboardNote{ClipboardNote::Ready{2}}}));

  // One of three failed: the two that arrived go onto the clipboard, with a notice.
  announce(11, 3);
  service.clipboard_file_done(11, 5, a);
  service.clipboard_file_done(11, 6, std::nullopt);
  service.clipboard_file_done(11, 7, c);
  // The counts are running totals: group 10 left one note and one write, and group 11 adds two
  // notes and one write, which makes 3 and 2. Ready{2} counts the files that arrived, not the
  // three announced.
  ASSERT_TRUE(eventually([&] { return all_notes().size() == 3 && board->writes().size() == 2; }));
  EXPECT_EQ(board->writes().back(), (ClipContent{device::Files{{a, c}}}));
  EXPECT_EQ(all_notes()[1], ClipboardNote{ClipboardNote::Ready{2}});
  EXPECT_EQ(all_notes()[2],
            ClipboardNote{ClipboardNote::Problem{"1 copied file(s) couldn't be transferred"}});
  // The controller keeps its notices.
  EXPECT_TRUE(sent().empty());
}

TEST_F(ClipboardSyncTest, TheHostRelaysReadyAndProblemsButNeverARemoteNotice) {
  start(true);
  announce(20, 1);
  service.clipboard_file_done(20, 1, tmp.path() / "x");
  sync->on_remote(protocol::Clipboard{protocol::ClipboardNote{"from the partner"}});
  std::vector<protocol::ClipboardContent> out;
  const auto take_sent = [&] {
    auto more = sent();
    out.insert(out.end(), more.begin(), more.end());
  };
  // Two local notes are expected, one from the partner and one for group 20, but only one payload:
  // relaying the partner's own notice would send it back to where it came from.
  ASSERT_TRUE(eventually([&] {
    take_sent();
    return all_notes().size() == 2 && !out.empty();
  }));
  const auto n = all_notes();
  // The notes are searched for, not compared by position, so the test doesn't depend on which
  // arrives first.
  EXPECT_NE(std::find(n.begin(), n.end(), ClipboardNote{ClipboardNote::Remote{"from the partner"}}), n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), ClipboardNote{ClipboardNote::Ready{1}}), n.end());
  // Drains once more, so that a second payload queued since the wait ended is counted as well.
  take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], protocol::ClipboardContent{protocol::ClipboardNote{
                        "1 copied item(s) ready to paste on the other computer"}});
}

TEST_F(ClipboardSyncTest, ANewAnnouncementRemovesThePreviousAndAbandonedFolders) {
  start(false);
  const auto g1 = files::clipboard_dir(31);
  const auto stray = files::clipboard_dir(32);
  fs::create_directories(g1 / "half");
  fs::create_directories(stray);
  announce(31, 2);
  service.clipboard_file_done(31, 1, g1 / "half");
  service.clipboard_file_done(32, 9, stray / "early");  // never announced
  // Announcing 33 has to drop both older sets: 31 is announced but has one of its two files, and
  // 32 has a file but no announcement.
  announce(33, 1);
  ASSERT_TRUE(eventually([&] { return !fs::exists(g1) && !fs::exists(stray); }));
  // The abandoned set never completes.
  service.clipboard_file_done(31, 2, g1 / "late");
  // The late report would give group 31 two of two files, so a set that was still remembered would
  // be written to the board during this wait.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(board->writes().empty());
}

TEST(ClipboardFolders, PrivateRootPurgeAndNoLinksFollowed) {
  TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  // With no runtime folder set, the root lies below TMPDIR and this call creates it.
  auto root = files::clipboard_root();
  ASSERT_TRUE(root) << root.error().to_string();
  struct stat st {};
  ASSERT_EQ(::lstat(root->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Exactly a day old stays; a second more goes.
  const auto now = std::chrono::system_clock::now();
  // Sets both times of p back by s from the same now that the purge gets, which makes the
  // one-second boundary exact. The nanoseconds are split into seconds and a remainder:
  // 1'500'000'000 becomes 1 and 500'000'000.
  const auto age = [&](const fs::path& p, std::chrono::seconds s) {
    const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((now - s).time_since_epoch());
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = t.count() / 1'000'000'000;
    ts[0].tv_nsec = ts[1].tv_nsec = t.count() % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  fs::create_directories(*root / "1" / "inner");
  fs::create_directories(*root / "2");
  // Ages are set after the folders are filled, because a new entry renews its parent's
  // modification time. The link added below goes into inner and so leaves the time of "1" alone.
  age(*root / "1", 86'401s);
  age(*root / "2", 86'400s);
  // A link to a folder outside: removing the set removes the link, not what it points to.
  const auto outside = tmp.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  fs::create_directory_symlink(outside, *root / "1" / "inner" / "link");
  files::purge_clipboard_folders(now);
  EXPECT_FALSE(fs::exists(*root / "1"));
  EXPECT_TRUE(fs::exists(*root / "2"));
  EXPECT_TRUE(fs::exists(outside / "keep"));

  // Deleting goes through no link, and nothing outside the root is deleted.
  fs::create_directory_symlink(outside, *root / "3");
  files::remove_tree(*root / "3" / "keep");
  files::remove_tree(outside / "keep");
  EXPECT_TRUE(fs::exists(outside / "keep"));
  files::remove_tree(*root / "3");
  std::error_code ec;
  // exists() would follow the link, while symlink_status looks at the entry itself, so not_found
  // means that the link is gone.
  EXPECT_EQ(fs::symlink_status(*root / "3", ec).type(), fs::file_type::not_found);
  EXPECT_TRUE(fs::exists(outside / "keep"));

  // A root that is a link (someone else's folder, say) is refused.
  fs::remove_all(*root);
  fs::create_directory_symlink(outside, *root);
  EXPECT_FALSE(files::clipboard_root());
  // Seen from 1000 hours ahead everything here is older than a day, so it isn't its age that
  // spares the file behind the link.
  files::purge_clipboard_folders(now + 1000h);
  EXPECT_TRUE(fs::exists(outside / "keep"));
  ::unsetenv("TMPDIR");
}

// The root is a folder of this user's own: in the runtime folder when there is a private one,
// else under a name with the user's id. Another user who makes a folder first, in the runtime
// folder's absence, or anything but a private folder of ours there, is refused, not used.
TEST(ClipboardFolders, TheRootIsThisUsersOwnWhoeverCameFirst) {
  // Each case pairs a state of the runtime folder with something planted before the root is made.
  // An unsuitable runtime folder is passed over for the fallback below TMPDIR, but a bad entry at
  // the root's own path is refused, with no second choice.
  enum class Runtime { Unset, Relative, Private, OpenToOthers, Foreign };
  enum class Plant { Nothing, ForeignFolderInTmp, ForeignFolder, OpenFolder, Link, File };
  const struct {
    const char* what;
    Runtime runtime;
    Plant plant;
    bool in_runtime;  // where the root is
    bool usable;
  } cases[] = {
      {"a private runtime folder", Runtime::Private, Plant::Nothing, true, true},
      {"no runtime folder", Runtime::Unset, Plant::Nothing, false, true},
      {"a relative runtime folder", Runtime::Relative, Plant::Nothing, false, true},
      {"a runtime folder open to others", Runtime::OpenToOthers, Plant::Nothing, false, true},
      {"another user's runtime folder", Runtime::Foreign, Plant::Nothing, false, true},
      {"others' folders in the temporary folder", Runtime::Private, Plant::ForeignFolderInTmp, true, true},
      {"another user's folder at the root", Runtime::Private, Plant::ForeignFolder, true, false},
      {"another user's folder at the fallback", Runtime::Unset, Plant::ForeignFolder, false, false},
      {"our folder open to others", Runtime::Private, Plant::OpenFolder, true, false},
      {"a link to elsewhere", Runtime::Unset, Plant::Link, false, false},
      {"a file", Runtime::Private, Plant::File, true, false},
  };
  const bool root_user = ::geteuid() == 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without root, 4 of the 11 cases are skipped.
    const bool foreign = c.runtime == Runtime::Foreign || c.plant == Plant::ForeignFolder ||
                         c.plant == Plant::ForeignFolderInTmp;
    if (foreign && !root_user) continue;  // only root can give a folder away
    TempDir base;
    // The next case makes its folder in the usual temporary folder, not in this one's.
    struct Unset {
      ~Unset() {
        ::unsetenv("TMPDIR");
        ::unsetenv("XDG_RUNTIME_DIR");
      }
    } unset;
    // unset was declared after base and is destroyed before it, so the variables no longer name
    // the folder when it is removed.
    const fs::path tmp = base.path() / "tmp", run = base.path() / "run", elsewhere = base.path() / "x";
    fs::create_directories(tmp);
    fs::create_directories(elsewhere);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // The umask affects the mode a new folder gets, so chmod then sets it exactly: 0755 lets
    // others in, 0700 doesn't.
    fs::create_directories(run);
    ::chmod(run.c_str(), c.runtime == Runtime::OpenToOthers ? 0755 : 0700);
    if (c.runtime == Runtime::Foreign) {
      ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
    }
    if (c.runtime == Runtime::Unset) ::unsetenv("XDG_RUNTIME_DIR");
    else if (c.runtime == Runtime::Relative) ::setenv("XDG_RUNTIME_DIR", "run", 1);
    else ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);

    // In the runtime folder the plain name is enough. The fallback adds the user's id, for example
    // "Tervalon Clipboard-1000" for id 1000, so that users sharing a temporary folder don't meet
    // at one name.
    const fs::path expected = c.in_runtime
                                  ? run / "Tervalon Clipboard"
                                  : tmp / ("Tervalon Clipboard-" + std::to_string(::geteuid()));
    // Asked before anything is planted: the path follows from the environment, and what lies there
    // decides only whether it can be used.
    EXPECT_EQ(files::clipboard_root_path(), expected);
    // Mode 0777 leaves the folder open to us, so a refusal can't come from a plain lack of access.
    const auto give_away = [](const fs::path& p) {
      fs::create_directory(p);
      ::chmod(p.c_str(), 0777);
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    };
    switch (c.plant) {
      case Plant::Nothing: break;
      case Plant::ForeignFolderInTmp:
        give_away(tmp / "Tervalon Clipboard");
        give_away(tmp / ("Tervalon Clipboard-" + std::to_string(::geteuid())));
        break;
      case Plant::ForeignFolder: give_away(expected); break;
      case Plant::OpenFolder:
        fs::create_directory(expected);
        ::chmod(expected.c_str(), 0777);
        break;
      case Plant::Link: fs::create_directory_symlink(elsewhere, expected); break;
      case Plant::File: std::ofstream(expected) << "x"; break;
    }

    const std::uint64_t group = 1000 + ++n;
    auto root = files::clipboard_root();
    auto opened = files::open_clipboard_group(group);
    // A successful open hands over a file descriptor, which the caller has to close.
    if (opened) ::close(*opened);
    EXPECT_EQ(root.has_value(), c.usable) << (root ? root->string() : root.error().to_string());
    EXPECT_EQ(opened.has_value(), c.usable);
    if (c.usable) {
      EXPECT_EQ(*root, expected);
      struct stat st {};
      ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be 0700 and
      // nothing more.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_TRUE(fs::is_directory(files::clipboard_dir(group)));
    } else {
      EXPECT_NE(root.error().to_string().find(expected.string()), std::string::npos)
          << "the refusal names the folder: " << root.error().to_string();
    }
    // In the Link case this is the link's target; staying empty shows that no group folder was
    // made through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

}  // namespace
}  // namespace tervalon::session
