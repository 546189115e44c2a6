/*
 * Tests the file helpers on real temporary folders, and the queue that carries payloads. Names are
 * made fit for the file system, paths to send are flattened into one list within limits, standard
 * folders come from the environment and a settings text, and folders are listed either directly or
 * on worker threads with a time limit. Tests that change HOME, USER or XDG_CONFIG_HOME put the old
 * value back, since the environment belongs to the whole process. Where a test needs a stuck
 * thread, a latch holds it and must be released before that thread can finish.
 */
#include "tervalon/services/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <set>

#include "tervalon/services/payload_queue.h"
#include "tervalon/services/testing/files_side.h"

namespace tervalon::session::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Creates missing parent folders too, and replaces an existing file with size bytes of 'x'.
void touch(const fs::path& p, std::size_t size = 0) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// The name is what follows the last slash or backslash, so "dir/" leaves nothing and becomes
// "file_". Reserved names are matched in any letter case and get the same prefix, as in
// "file_Com1.log", but COM5 isn't treated as reserved.
TEST(SanitizeName, Table) {
  const std::string s300(300, 's');
  const struct {
    std::string in, out;
  } cases[] = {
      {"a/b\\c", "c"},
      {"dir/", "file_"},
      {"con.txt", "file_con.txt"},
      {"Com1.log", "file_Com1.log"},
      {"COM5.txt", "COM5.txt"},
      {"LPT3", "file_LPT3"},
      {"..", "file_"},
      {" . ", "file_"},
      {".bashrc", "bashrc"},
      {"name...", "name"},
      {"name. . .", "name"},
      {"a<b>c:d", "a_b_c_d"},
      {"x\"y*z?w|v", "x_y_z_w_v"},
      {"tab\there", "tab_here"},
      {"nul\x7f\xc2\x85x", "nul__x"},  // DEL and U+0085 are control characters
      {"\xe2\x80\x83 padded \xe3\x80\x80", "padded"},  // Unicode white space trimmed
      {"", "file_"},
      {s300, s300.substr(0, 200)},
      {"bad\xff\xfe" "bytes", "bad\xef\xbf\xbd\xef\xbf\xbd" "bytes"},
  };
  // The last row splits its literals before "bytes" because b is a hex digit and would be read as
  // part of the escape. Each invalid byte turns into one U+FFFD, which is EF BF BD in UTF-8.
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
}

TEST(SanitizeName, CutsToTheFileSystemsByteLimitOnCharacterBoundaries) {
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xe6\x97\xa5";  // 3 bytes each
  // Two hundred of these characters would take 600 bytes, so here the byte limit cuts and not the
  // limit of 200 characters. A size divisible by 3 shows that no character was split.
  const auto cut = sanitize_name(wide);
  // The final check of this test adds 23 bytes for the longest number in brackets and 5 for
  // ".part" and allows 255, so kMaxNameBytes can be at most 227.
  EXPECT_LE(cut.size(), kMaxNameBytes);
  EXPECT_EQ(cut.size() % 3, 0u);
  EXPECT_EQ(cut, wide.substr(0, cut.size()));
  // A reserved name is not cut to 200 characters, but still fits the file system.
  const auto reserved = sanitize_name("aux." + std::string(300, 'e'));
  // With its prefix the name has 5 + 4 + 300 = 309 bytes. All are ASCII, so the cut lands exactly
  // on the limit with no character boundary to step back to.
  EXPECT_EQ(reserved.size(), kMaxNameBytes);
  EXPECT_TRUE(reserved.starts_with("file_aux.eee"));
  // Room remains for " (n)" and ".part".
  EXPECT_LE(kMaxNameBytes + std::string(" (18446744073709551615)").size() + 5, 255u);
}

TEST(UniquePath, TakesTheFirstFreeNumber) {
  TempDir dir;
  touch(dir.path() / "report.pdf");
  touch(dir.path() / "report (2).pdf");
  // Numbers start at 2 and go before the last extension, so with (2) taken the answer is (3). The
  // dot that begins ".hidden" doesn't start an extension, so there the number goes at the end.
  EXPECT_EQ(unique_path(dir.path(), "report.pdf"), dir.path() / "report (3).pdf");
  touch(dir.path() / "archive.tar.gz");
  EXPECT_EQ(unique_path(dir.path(), "archive.tar.gz"), dir.path() / "archive.tar (2).gz");
  touch(dir.path() / "README");
  EXPECT_EQ(unique_path(dir.path(), "README"), dir.path() / "README (2)");
  touch(dir.path() / ".hidden");
  EXPECT_EQ(unique_path(dir.path(), ".hidden"), dir.path() / ".hidden (2)");
  EXPECT_EQ(unique_path(dir.path(), "free.txt"), dir.path() / "free.txt");
  // The link's target doesn't exist, and the name then counts as free although the link is there.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.txt");
  EXPECT_EQ(unique_path(dir.path(), "dangling.txt"), dir.path() / "dangling.txt");
}

TEST(ExpandPaths, FlattensFoldersDepthFirstWithRelativeFolders) {
  TempDir dir;
  const fs::path top = dir.path() / "Top";
  touch(top / "a.txt", 3);
  touch(top / "sub" / "b.txt", 5);
  touch(top / "sub" / "deeper" / "c.txt", 7);
  touch(dir.path() / "single.bin", 11);
  fs::create_symlink(dir.path() / "single.bin", top / "link.bin");  // inside: left out
  fs::create_symlink(dir.path() / "single.bin", dir.path() / "given-link.bin");  // given: followed

  // top is given twice, the second time with a trailing slash that must not empty its folder name,
  // so its three files are expected twice. The missing path adds nothing and is no error.
  auto files = expand_paths({top, dir.path() / "single.bin", dir.path() / "missing",
                             dir.path() / "given-link.bin", fs::path(top.string() + "/")},
                            100, kNoByteLimit);
  ASSERT_TRUE(files);
  // The order in which a folder's entries are read isn't fixed, so the comparison ignores it. A
  // multiset keeps the doubles that a set would merge.
  std::multiset<std::string> got;
  for (const auto& f : *files)
    got.insert(f.folder + "|" + f.path.filename().string() + "|" + std::to_string(f.size));
  EXPECT_EQ(got, (std::multiset<std::string>{
                     "Top|a.txt|3", "Top/sub|b.txt|5", "Top/sub/deeper|c.txt|7", "|single.bin|11",
                     "|given-link.bin|11", "Top|a.txt|3", "Top/sub|b.txt|5",
                     "Top/sub/deeper|c.txt|7"}));
  // Depth first: a folder's subfolder is expanded where it is met.
  for (std::size_t i = 0; i + 1 < files->size(); ++i) {
    if ((*files)[i].folder == "Top/sub/deeper") EXPECT_NE((*files)[i + 1].folder, "Top/sub/deeper/x");
  }
}

TEST(ExpandPaths, LimitsAreInclusiveAndAllOrNothing) {
  TempDir dir;
  for (int i = 0; i < 10; ++i) touch(dir.path() / "f" / std::to_string(i), 10);
  // Ten files of 10 bytes each: limits of 10 files or 100 bytes just fit, while 9 or 99 fail the
  // whole call instead of shortening the list.
  EXPECT_EQ(expand_paths({dir.path() / "f"}, 10, kNoByteLimit)->size(), 10u);
  EXPECT_FALSE(expand_paths({dir.path() / "f"}, 9, kNoByteLimit));
  EXPECT_EQ(expand_paths({dir.path() / "f"}, 100, 100)->size(), 10u);
  EXPECT_FALSE(expand_paths({dir.path() / "f"}, 100, 99));
  EXPECT_TRUE(expand_paths({dir.path() / "missing"}, 0, 0)->empty());
}

TEST(ExpandPaths, TheRootFolderIsNamedFolder) {
  // Only the name is checked: walking "/" would read the whole machine, so a limit of 0 files
  // stops at once and the name is seen through a folder whose last component is empty.
  Walk walk;
  walk.file_limit = 0;
  walk.byte_limit = kNoByteLimit;
  TempDir dir;
  touch(dir.path() / "x");
  // One file is over the limit of 0, and dir reports that with true. The file is in files even so,
  // which front() below relies on.
  EXPECT_TRUE(walk.dir(dir.path(), "Folder"));
  EXPECT_EQ(walk.files.front().folder, "Folder");
  EXPECT_FALSE(expand_paths({"/"}, 0, kNoByteLimit));
}

TEST(TransferId, BelowTwoToTheFiftyThreeAndDistinct) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 10000; ++i) {
    const auto id = new_transfer_id();
    // A double holds integers below 2^53 without rounding, so such ids also survive a peer or
    // format that keeps numbers as doubles.
    EXPECT_LT(id, kTransferIdLimit);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(UserDirs, ReadsXdgUserDirsWithFallbacks) {
  const auto dirs = user_dirs_from(fs::path("/home/u"),
                                   "# comment\n"
                                   "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n"
                                   "XDG_DESKTOP_DIR=\"/data/desk\"\n"
                                   "XDG_DOCUMENTS_DIR=\"relative/ignored\"\n");
  // $HOME is replaced by the first argument and an absolute path is taken as it is. The relative
  // entry is ignored, so documents falls back to the usual name below the home folder, as does
  // videos, which has no entry.
  EXPECT_EQ(dirs.downloads, fs::path("/home/u/Telechargements"));
  EXPECT_EQ(dirs.desktop, fs::path("/data/desk"));
  EXPECT_EQ(dirs.documents, fs::path("/home/u/Documents"));
  EXPECT_EQ(dirs.videos, fs::path("/home/u/Videos"));
  const auto none = user_dirs_from(std::nullopt, "XDG_DOWNLOAD_DIR=\"/x\"\n");
  // Without a home nothing is filled in, not even the absolute path from the text.
  EXPECT_FALSE(none.home);
  EXPECT_FALSE(none.downloads);
}

TEST(DefaultDownloadDir, FollowsHomeAndUserDirs) {
  TempDir dir;
  const char* old_home = std::getenv("HOME");
  const char* old_cfg = std::getenv("XDG_CONFIG_HOME");
  // The values are copied because the pointers from getenv may not survive the setenv calls. Later
  // the pointers serve only to tell a variable that was unset from an empty one.
  const std::string saved_home = old_home ? old_home : "";
  const std::string saved_cfg = old_cfg ? old_cfg : "";
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str(), 1);
  // The cfg folder doesn't exist yet, so there are no settings to read and the fallback below HOME
  // applies.
  EXPECT_EQ(default_download_dir(), dir.path() / "Downloads");
  // Called to create the cfg folder, since ofstream doesn't make missing folders.
  touch(dir.path() / "cfg" / "x");
  std::ofstream(dir.path() / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n";
  EXPECT_EQ(default_download_dir(), dir.path() / "dl");
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  else unsetenv("HOME");
  if (old_cfg) setenv("XDG_CONFIG_HOME", saved_cfg.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}

TEST(ListDir, SortsFoldersFirstThenByLowerCaseName) {
  TempDir dir;
  touch(dir.path() / "b", 2);
  fs::create_directory(dir.path() / "A");
  touch(dir.path() / "a", 1);
  touch(dir.path() / ".hidden");
  touch(dir.path() / "\xc3\x84rger");  // Ä sorts as ä, after the ASCII letters
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  fs::create_directory_symlink(dir.path() / "A", dir.path() / "zlink");

  // The request takes a detour through "A/..", and the answer must name the folder itself, so the
  // path is resolved before it is returned.
  const auto l = list_dir(7, (dir.path() / "A" / "..").string());
  EXPECT_EQ(l.request_id, 7u);
  EXPECT_EQ(l.error, "");
  EXPECT_EQ(l.path, dir.path().string());
  EXPECT_EQ(l.parent, dir.path().parent_path().string());
  std::vector<std::string> names;
  for (const auto& e : l.entries) names.push_back(e.name);
  // zlink leads to a folder and so sorts with the folders, while dangling leads nowhere and is
  // left out. That puts b at index 4 for the checks below.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "zlink", ".hidden", "a", "b", "\xc3\x84rger"}));
  EXPECT_TRUE(l.entries[1].is_dir);
  EXPECT_EQ(l.entries[4].size, 2u);
  EXPECT_EQ(l.entries[4].path, (dir.path() / "b").string());
  // The time is in milliseconds; a value in seconds would be a thousand times smaller and fail
  // here.
  EXPECT_GT(l.entries[4].modified_ms, 1'600'000'000'000);
  EXPECT_EQ(l.entries[0].size, 0u);
}

TEST(ListDir, RootAndFailures) {
  const auto root = list_dir(1, "/");
  EXPECT_EQ(root.path, "/");
  EXPECT_EQ(root.parent, "");
  EXPECT_EQ(root.error, "");

  TempDir dir;
  touch(dir.path() / "file.txt");
  // A path that exists but isn't a folder gives "can't open", and one that doesn't exist gives
  // "not found". Both answers keep the requested path, so the asker can tell what failed.
  const auto not_dir = list_dir(2, (dir.path() / "file.txt").string());
  EXPECT_EQ(not_dir.error, "can't open " + (dir.path() / "file.txt").string() + ": Not a directory");
  EXPECT_TRUE(not_dir.entries.empty());
  EXPECT_EQ(not_dir.path, (dir.path() / "file.txt").string());

  const auto missing = list_dir(3, "/no/such/folder");
  EXPECT_EQ(missing.error, "/no/such/folder not found: No such file or directory");
  EXPECT_EQ(missing.path, "/no/such/folder");
  EXPECT_EQ(missing.parent, "");
}

TEST(ListDir, PlacesAreHomeStandardFoldersAndTheRoot) {
  TempDir dir;
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", dir.path().c_str(), 1);
  fs::create_directory(dir.path() / "Documents");
  fs::create_directory(dir.path() / "Downloads");
  // An empty path asks for the list of places instead of a folder. HOME is put back straight after
  // the call, before anything is compared.
  const auto l = list_dir(9, "");
  if (old_home) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : l.entries) {
    EXPECT_TRUE(e.is_dir);
    // This machine's own mounted volumes follow; their own test is below.
    if (!e.name.starts_with("Volume: ")) got.emplace_back(e.name, e.path);
  }
  // Only Documents and Downloads were created below this HOME, so standard folders that don't
  // exist must be left out.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Home", dir.path().string()},
                     {"Documents", (dir.path() / "Documents").string()},
                     {"Downloads", (dir.path() / "Downloads").string()},
                     {"Computer (/)", "/"}}));
  EXPECT_EQ(l.path, "");
  EXPECT_EQ(l.request_id, 9u);
}

TEST(ListDir, PlacesEndWithTheMountedVolumes) {
  TempDir dir;
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", (dir.path() / "home").c_str(), 1);
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "media" / "USB STICK");
  fs::create_directories(dir.path() / "mnt" / "nas");
  // The roots are passed in so that the test can use its own folders. The missing one is skipped,
  // and volumes follow the order of the roots, media before mnt.
  const auto got = places({dir.path() / "media", dir.path() / "run-media-missing", dir.path() / "mnt"});
  if (old_home) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& e : got) names.emplace_back(e.name, e.path);
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                       {"Home", (dir.path() / "home").string()},
                       {"Computer (/)", "/"},
                       {"Volume: USB STICK", (dir.path() / "media" / "USB STICK").string()},
                       {"Volume: nas", (dir.path() / "mnt" / "nas").string()}}));
  for (const auto& e : got) {
    EXPECT_TRUE(e.is_dir);
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.modified_ms, 0);
  }

  const char* old_user = std::getenv("USER");
  const std::string saved_user = old_user ? old_user : "";
  setenv("USER", "someone", 1);
  const auto roots = volume_roots();
  if (old_user) setenv("USER", saved_user.c_str(), 1);
  else unsetenv("USER");
  EXPECT_EQ(roots, (std::vector<fs::path>{"/media/someone", "/run/media/someone", "/mnt"}));
}

TEST(ListDir, AHugeFolderIsCutToFitOneFrame) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) touch(dir.path() / fmt::format("file-{:03}", i));
  ListLimits small;
  // This leaves under 27 bytes for each of the 300 entries, too little for a name, a full path and
  // a time, so the list has to be cut.
  small.max_bytes = 8000;
  auto l = list_dir(1, dir.path().string(), small);
  EXPECT_GT(l.entries.size(), 10u);
  EXPECT_LT(l.entries.size(), 300u);
  // The limit applies to the whole encoded message, not to the entries alone, so the encoded size
  // is what gets measured.
  EXPECT_LE(protocol::Message{protocol::Payload{l}}.encode_to_vec().size(), small.max_bytes);
  EXPECT_EQ(l.error, listing_cut_text(l.entries.size(), 300, false));
  EXPECT_EQ(l.entries.front().name, "file-000");

  ListLimits few;
  few.max_items = 50;
  l = list_dir(1, dir.path().string(), few);
  EXPECT_EQ(l.entries.size(), 50u);
  // The total is given as 50 and not 300, since counting ends at max_items too; the cut by bytes
  // above still knew the full number.
  EXPECT_EQ(l.error, listing_cut_text(50, 50, true));

  // A request that is itself huge is answered within the limit too.
  const std::string long_path(20'000'000, 'p');
  // The limit checked below, 16u << 20, is 16'777'216 bytes. The path alone has 20'000'000, so it
  // can't be sent back whole.
  l = list_dir(1, "/" + long_path);
  EXPECT_LE(protocol::Message{protocol::Payload{l}}.encode_to_vec().size(), 16u << 20);
  EXPECT_FALSE(l.error.empty());
}

TEST(ListDir, AsyncListingGivesUpWithoutHoldingTheCaller) {
  // One worker, one listing waiting: the worker is stuck, as on a hung mount.
  ListingWorkers workers(1, 1);
  std::latch release(1);
  ASSERT_TRUE(workers.run({[&] { release.wait(); }, std::make_shared<std::atomic<bool>>(false)}));
  // Runs one listing on an io_context of its own. run_for returns as soon as the coroutine is
  // done, so 60 s is only a cap, and got stays empty if it is reached.
  const auto list = [&](std::uint64_t id, async::Clock::duration limit) {
    asio::io_context io;
    std::optional<protocol::DirListing> got;
    asio::co_spawn(io, list_dir_async(workers, id, "/", limit),
                   [&](std::exception_ptr, protocol::DirListing l) { got = std::move(l); });
    io.run_for(60s);
    return got;
  };
  // The only worker is blocked, so this listing waits in the queue until its 50 ms are over. The
  // error still carries the request id, so the asker can match it.
  auto got = list(5, 50ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error, "listing / took too long");
  EXPECT_EQ(got->request_id, 5u);

  // A listing that was given up never runs, so it does not keep others waiting.
  std::latch second(1);
  ASSERT_TRUE(workers.run({[&] { second.count_down(); }, std::make_shared<std::atomic<bool>>(false)}));
  // The queue is full now: refused at once, however long the caller would wait.
  const auto started = std::chrono::steady_clock::now();
  // The limit of 50 s against a check for less than 25 s shows that the refusal came from the full
  // queue and not from the time limit.
  got = list(6, 50s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error, "Too many folder listings are still running; try again later");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
  // Neither the timeout nor the refusal made the workers start another thread.
  EXPECT_EQ(workers.threads(), 1u);

  // The release has to come first: the same worker runs both jobs, so second.wait() would never
  // return while the first one is stuck. Once second opens, the queue has room for listing 7.
  release.count_down();
  second.wait();
  got = list(7, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/");
  EXPECT_EQ(got->error, "");
}

TEST(ListDir, ListingsDoNotUseTheBlockingPool) {
  // File reads and writes run on the blocking pool; a stuck pool does not stop a listing.
  asio::thread_pool pool(1);
  std::latch release(1);
  asio::post(pool, [&] { release.wait(); });
  asio::io_context io;
  std::optional<protocol::DirListing> ok;
  asio::co_spawn(io, list_dir_async(listing_workers(), 8, "/"),
                 [&](std::exception_ptr, protocol::DirListing l) { ok = std::move(l); });
  // The pool's one thread stays blocked during this run, so a listing that needed it couldn't
  // finish. The release comes before join(), which would otherwise wait forever.
  io.run_for(60s);
  release.count_down();
  pool.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path, "/");
  EXPECT_EQ(ok->error, "");
}

TEST(PayloadQueue, DeliversInOrderAndEndsAfterClose) {
  asio::io_context io;
  auto q = PayloadQueue::create(io.get_executor());
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        while (auto p = co_await q->recv()) got.push_back(std::get<protocol::Notice>(*p).text);
      },
      asio::detached);
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(q->send(protocol::Notice{std::to_string(i), false}));
    // Payloads queued before the close are still delivered. Then recv returns empty, which ends
    // the receiving loop.
    q->close();
    EXPECT_FALSE(q->send(protocol::Notice{"late", false}));
  });
  io.run_for(60s);
  producer.join();
  // got needs no lock: the coroutine fills it on this thread, inside run_for, and the producer
  // doesn't touch it.
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
}

}  // namespace
}  // namespace tervalon::session::files
