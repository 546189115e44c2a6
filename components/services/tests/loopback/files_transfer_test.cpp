// File transfer between two file services over a real QUIC connection on 127.0.0.1, and against a
// hostile sender that writes raw file streams.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <set>

#include "tervalon/services/file_service.h"
#include "tervalon/services/files.h"
#include "tervalon/services/testing/files_side.h"
#include "tervalon/services/testing/quic_pair.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/stream_types.h"

namespace tervalon::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ControlPair;
using testing::EventLog;
using testing::FilesSide;
using testing::QuicPair;
using testing::TempDir;
using testing::TestRuntime;

std::string content(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file below `root`, by relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

}  // namespace

void PrintTo(const TransferEvent& e, std::ostream* os) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TransferEvent::Started>)
          *os << "Started{" << v.name << ", " << v.id << ", " << v.size << "}";
        else if constexpr (std::is_same_v<V, TransferEvent::Progress>)
          *os << "Progress{" << v.id << ", " << v.bytes << "}";
        else if constexpr (std::is_same_v<V, TransferEvent::Finished>)
          *os << "Finished{" << v.saved_as << ", " << v.id << "}";
        else
          *os << "Failed{" << v.error << ", " << v.id << "}";
      },
      e.value);
}

namespace {

bool is_finished(const std::optional<TransferEvent>& e) {
  return e && std::holds_alternative<TransferEvent::Finished>(e->value);
}
std::string failure_text(const std::optional<TransferEvent>& e) {
  if (!e) return "<no event>";
  if (auto* f = std::get_if<TransferEvent::Failed>(&e->value)) return f->error;
  return "<not a failure>";
}
std::string saved_as(const std::optional<TransferEvent>& e) {
  if (!e) return {};
  if (auto* f = std::get_if<TransferEvent::Finished>(&e->value)) return f->saved_as;
  return {};
}

// Polls `pred` until it holds; false after `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

FileServiceTiming test_timing() {
  FileServiceTiming t;
  // Above a busy machine's delays between a stream's type byte and its header; the test of a
  // stalled header waits it out.
  t.header_limit = 3s;
  t.progress_interval = 0ms;
  return t;
}

// Two complete sides: the controller and the host, each with its own download folder.
class FilesLoopback : public ::testing::Test {
 protected:
  FilesLoopback()
      : pair_(QuicPair::connect(rt_)),
        control_(ControlPair::open(rt_, pair_, protocol::Notice{"hello", false})),
        controller_(rt_, pair_.controller, std::move(*control_.controller), root_.path() / "ctrl-dl",
                    test_timing()),
        host_(rt_, pair_.host, std::move(*control_.host), root_.path() / "host-dl", test_timing()) {}

  TestRuntime rt_;
  TempDir root_;
  QuicPair pair_;
  ControlPair control_;
  FilesSide controller_;
  FilesSide host_;
};

TEST_F(FilesLoopback, UploadsNestedFoldersAndFilesIntact) {
  const fs::path src = root_.path() / "src";
  std::map<std::string, std::string> expected;
  const auto add = [&](const std::string& rel, std::size_t size) {
    auto data = content(size, static_cast<std::uint32_t>(expected.size() + 1));
    write_file(src / rel, data);
    return data;
  };
  // A folder with nested folders and sizes around the buffer size, plus a file picked directly.
  expected["Project/empty.txt"] = add("Project/empty.txt", 0);
  expected["Project/one.bin"] = add("Project/one.bin", 1);
  expected["Project/a/b/chunk.bin"] = add("Project/a/b/chunk.bin", FileService::kBufferSize);
  expected["Project/a/b/chunk1.bin"] = add("Project/a/b/chunk1.bin", FileService::kBufferSize + 1);
  expected["Project/a/big.bin"] = add("Project/a/big.bin", 3'000'000);
  for (int i = 0; i < 40; ++i) {
    const auto rel = fmt::format("Project/many/f{}.txt", i);
    expected[rel] = add(rel, static_cast<std::size_t>(i * 97));
  }
  expected["single.dat"] = add("single.dat", 12345);

  auto sent = controller_.files().send_paths({src / "Project", src / "single.dat", src / "missing"});
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), expected.size());
  for (const auto& [id, name] : *sent) {
    EXPECT_LT(id, files::kTransferIdLimit);
    auto here = controller_.events().end_of(id);
    auto there = host_.events().end_of(id);
    ASSERT_TRUE(is_finished(there)) << name << ": " << failure_text(there);
    ASSERT_TRUE(is_finished(here)) << name << ": " << failure_text(here);
    EXPECT_EQ(saved_as(here), saved_as(there));
    EXPECT_EQ(fs::path(saved_as(there)).filename().string(), name);
  }
  EXPECT_EQ(tree(host_.download_dir()), expected);

  // Each transfer reported its start before its progress, its final progress before the end.
  const auto events = host_.events().of(sent->front().first);
  ASSERT_GE(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<TransferEvent::Started>(events.front().value));
  EXPECT_TRUE(std::holds_alternative<TransferEvent::Progress>(events[events.size() - 2].value));
  EXPECT_EQ(host_.files().transfers().size(), 0u);
  rt_.run([&]() -> Task<void> {
    co_await async::sleep_for(50ms);
  }());
  EXPECT_EQ(controller_.files().transfers().size(), 0u);
}

TEST_F(FilesLoopback, DownloadsFromTheHostUnderTheControllersId) {
  const fs::path file = root_.path() / "host-files" / "report.pdf";
  const auto data = content(700'000, 7);
  write_file(file, data);
  const std::uint64_t id = files::new_transfer_id();
  host_.files().send_path(id, file);
  auto there = controller_.events().end_of(id);
  ASSERT_TRUE(is_finished(there)) << failure_text(there);
  EXPECT_EQ(saved_as(there), (controller_.download_dir() / "report.pdf").string());
  EXPECT_EQ(read_file(controller_.download_dir() / "report.pdf"), data);
  auto here = host_.events().end_of(id);
  EXPECT_TRUE(is_finished(here));
  const auto started = host_.events().of(id).front();
  EXPECT_EQ(started, (TransferEvent{TransferEvent::Started{"report.pdf", id, 700'000, false, false}}));
}

TEST_F(FilesLoopback, TheHostChecksTheIdsTheControllerAsksFilesUnder) {
  const fs::path big = root_.path() / "host-files" / "big.bin";
  const fs::path other = root_.path() / "host-files" / "other.bin";
  const auto data = content(4'000'000, 3);
  write_file(big, data);
  write_file(other, "other");
  const std::uint64_t id = files::new_transfer_id();
  host_.files().send_path(id, big);
  const struct {
    std::uint64_t id;
    std::string error;
  } refused[] = {
      {0, "invalid transfer id 0"},
      {std::uint64_t{1} << 53, "invalid transfer id 9007199254740992"},
      {id, fmt::format("transfer id {} is already in use", id)},
  };
  for (const auto& r : refused) {
    host_.files().send_path(r.id, other);
    // The host's own report carries no id of a transfer; the controller hears why unless the
    // id is one in use (an answer under it would end the transfer that runs under it).
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : host_.events().of(0))
        if (e == TransferEvent{TransferEvent::Failed{r.error, 0}}) return true;
      return false;
    })) << r.error;
  }
  // The running send was not taken over.
  auto there = controller_.events().end_of(id);
  ASSERT_TRUE(is_finished(there)) << failure_text(there);
  EXPECT_EQ(read_file(controller_.download_dir() / "big.bin"), data);
  EXPECT_FALSE(fs::exists(controller_.download_dir() / "other.bin"));
}

TEST_F(FilesLoopback, NameClashesTakeTheNextFreeNumberAndNothingIsOverwritten) {
  write_file(host_.download_dir() / "report.pdf", "old");
  write_file(host_.download_dir() / "report (2).pdf", "older");
  const fs::path src = root_.path() / "src" / "report.pdf";
  write_file(src, "new");
  // Several at once for the same name: each gets a name of its own.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(files::new_transfer_id());
    controller_.files().send_path(ids.back(), src);
  }
  std::set<std::string> names;
  for (auto id : ids) {
    auto e = host_.events().end_of(id);
    ASSERT_TRUE(is_finished(e)) << failure_text(e);
    names.insert(fs::path(saved_as(e)).filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"report (3).pdf", "report (4).pdf", "report (5).pdf",
                                          "report (6).pdf"}));
  EXPECT_EQ(read_file(host_.download_dir() / "report.pdf"), "old");
  EXPECT_EQ(read_file(host_.download_dir() / "report (2).pdf"), "older");
  for (const auto& n : names) EXPECT_EQ(read_file(host_.download_dir() / n), "new");
}

// Cancelling at the receiver and at the sender: both sides end with a failure, the partial file
// is gone and nothing arrives under the final name.
TEST_F(FilesLoopback, CancelAtEitherEndRemovesThePartialFile) {
  const fs::path src = root_.path() / "src" / "big.bin";
  write_file(src, content(48 << 20, 3));

  for (bool at_receiver : {true, false}) {
    SCOPED_TRACE(at_receiver ? "receiver cancels" : "sender cancels");
    const std::uint64_t id = files::new_transfer_id();
    FilesSide& canceller = at_receiver ? host_ : controller_;
    FilesSide& other = at_receiver ? controller_ : host_;
    controller_.files().send_path(id, src);
    // Cancel once the data flows into the receiver, which then knows the transfer.
    ASSERT_TRUE(host_.events().wait([&](const std::vector<TransferEvent>& events) {
      for (const auto& e : events)
        if (e.id() == id && std::holds_alternative<TransferEvent::Progress>(e.value)) return true;
      return false;
    }));
    canceller.files().cancel(id);
    EXPECT_EQ(failure_text(canceller.events().end_of(id)), "Cancelled");
    auto peer_end = other.events().end_of(id);
    ASSERT_TRUE(peer_end);
    // The peer learns it from the FileCancel or from the stopped stream, whichever comes first.
    EXPECT_FALSE(is_finished(peer_end));
    // The partial file goes (its deletion runs on the blocking pool).
    const fs::path dl = host_.download_dir();
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      for (auto& e : fs::directory_iterator(dl, ec))
        if (e.path().filename().string().starts_with("big.bin")) return false;
      return true;
    })) << "a partial or final file stayed";
    EXPECT_FALSE(host_.files().transfers().contains(id));
  }
}

TEST_F(FilesLoopback, RefusedStreamsReportTheReasonToTheSender) {
  host_.files().set_allowed(false);
  const fs::path src = root_.path() / "src" / "a.txt";
  write_file(src, "data");
  const std::uint64_t id = files::new_transfer_id();
  controller_.files().send_path(id, src);
  ASSERT_TRUE(controller_.events().wait([&](const std::vector<TransferEvent>& events) {
    for (const auto& e : events)
      if (e.id() == id && std::holds_alternative<TransferEvent::Failed>(e.value) &&
          std::get<TransferEvent::Failed>(e.value).error == "Your partner allowed viewing only")
        return true;
    return false;
  }));
  EXPECT_TRUE(host_.events().all().empty());
  EXPECT_TRUE(!fs::exists(host_.download_dir()) || fs::is_empty(host_.download_dir()));
}

TEST_F(FilesLoopback, SenderRefusesWhatIsNotARegularFileWithoutWaiting) {
  const fs::path fifo = root_.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = root_.path() / "folder";
  fs::create_directories(folder);
  const fs::path missing = root_.path() / "missing.txt";
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {fifo, fifo.string() + " is not a file"},
      {folder, folder.string() + " is not a file"},
      {missing, "can't open " + missing.string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::uint64_t id = files::new_transfer_id();
    controller_.files().send_path(id, c.path);
    EXPECT_EQ(failure_text(controller_.events().end_of(id, 5s)), c.error);
    EXPECT_TRUE(controller_.events().of(id).size() == 1) << "no Started before the failure";
    EXPECT_FALSE(controller_.files().transfers().contains(id));
  }
}

// A file in folders nested past the limit is not sent; both users read why, and the rest of
// the selection arrives.
TEST_F(FilesLoopback, FilesNestedTooDeeplyFailOnBothSidesAndTheRestArrives) {
  fs::path deep = root_.path() / "src" / "Deep";
  for (std::size_t i = 0; i < files::kMaxFolderDepth; ++i) deep /= "d";
  write_file(deep / "far.txt", "far");
  write_file(root_.path() / "src" / "Deep" / "near.txt", "near");
  auto sent = controller_.files().send_paths({root_.path() / "src" / "Deep"});
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 2u);
  const std::string error = "folders nested too deeply: far.txt is 65 folders down (at most 64)";
  for (const auto& [id, name] : *sent) {
    auto here = controller_.events().end_of(id);
    auto there = host_.events().end_of(id);
    if (name == "near.txt") {
      EXPECT_TRUE(is_finished(here)) << failure_text(here);
      EXPECT_TRUE(is_finished(there)) << failure_text(there);
    } else {
      EXPECT_EQ(failure_text(here), error);
      EXPECT_EQ(failure_text(there), error);
    }
  }
  EXPECT_EQ(tree(host_.download_dir()), (std::map<std::string, std::string>{{"Deep/near.txt", "near"}}));
}

TEST_F(FilesLoopback, TransferIdsAndCancelsOfUnknownTransfers) {
  // A FileResult for an id this side does not know still ends it here.
  EXPECT_TRUE(controller_.files().on_message(protocol::FileResult{42, true, {}, "/x/y", 0}));
  EXPECT_EQ(controller_.events().of(42),
            (std::vector<TransferEvent>{{TransferEvent::Finished{"/x/y", 42}}}));
  EXPECT_FALSE(controller_.files().on_message(protocol::Notice{"n", false}));
  // Cancelling an id that is not running reports and tells the peer, which knows nothing.
  controller_.files().cancel(77);
  EXPECT_EQ(controller_.events().of(77),
            (std::vector<TransferEvent>{{TransferEvent::Failed{"Cancelled", 77}}}));
  rt_.run([&]() -> Task<void> { co_await async::sleep_for(200ms); }());
  EXPECT_TRUE(host_.events().of(77).empty());
}

// More files than the connection's initial stream credit (100 unidirectional streams): the
// receiver must hand out new credit as streams end, or the 101st file stalls.
TEST_F(FilesLoopback, MoreFilesThanTheInitialStreamCredit) {
  const fs::path src = root_.path() / "src" / "many";
  for (int i = 0; i < 250; ++i) write_file(src / std::to_string(i), std::to_string(i));
  auto sent = controller_.files().send_paths({src});
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 250u);
  for (const auto& [id, name] : *sent) {
    auto e = host_.events().end_of(id, 20s);
    ASSERT_TRUE(is_finished(e)) << name << ": " << failure_text(e);
  }
}

// ---------------------------------------------------------------------------------------------
// A hostile sender: raw streams against a host's file service.

class HostileSender : public ::testing::Test {
 protected:
  HostileSender()
      : pair_(QuicPair::connect(rt_)),
        control_(ControlPair::open(rt_, pair_, protocol::Notice{"hello", false})),
        host_(rt_, pair_.host, std::move(*control_.host), root_.path() / "dl", test_timing()) {
    fs::create_directories(host_.download_dir());
    fs::create_directories(outside());
  }

  fs::path outside() const { return root_.path() / "outside"; }

  // Writes "F", then `header_bytes` (already framed) and `data`, then finishes.
  void send_raw(std::vector<std::uint8_t> header_bytes, std::string data, bool finish = true) {
    rt_.run([&]() -> Task<void> {
      auto s = co_await pair_.controller->open_uni();
      EXPECT_TRUE(s);
      if (!s) co_return;
      std::vector<std::uint8_t> bytes{'F'};
      bytes.insert(bytes.end(), header_bytes.begin(), header_bytes.end());
      bytes.insert(bytes.end(), data.begin(), data.end());
      // The host may stop a stream it refuses before all of it is written; what it reports about
      // the transfer is what the tests check.
      (void)co_await (*s)->write_all(bytes);
      if (finish) (void)(*s)->finish();
      else held_.push_back(std::move(*s));
    }());
  }

  static std::vector<std::uint8_t> framed(const protocol::FileHeader& h) {
    auto body = h.encode_to_vec();
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(body.size() >> 24),
                                  static_cast<std::uint8_t>(body.size() >> 16),
                                  static_cast<std::uint8_t>(body.size() >> 8),
                                  static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  void send_file(protocol::FileHeader h, std::string data) { send_raw(framed(h), std::move(data)); }

  // The next FileResult the host sends back.
  protocol::FileResult next_result() {
    return rt_.run([&]() -> Task<protocol::FileResult> {
      for (;;) {
        auto m = co_await control_.controller->receiver.recv();
        if (!m || !*m) throw std::runtime_error("control stream ended");
        if (auto* r = std::get_if<protocol::FileResult>(&*(*m)->payload)) co_return *r;
      }
    }());
  }

  // Nothing at all was written outside the download folder.
  void expect_outside_untouched() { EXPECT_TRUE(fs::is_empty(outside())); }

  TestRuntime rt_;
  TempDir root_;
  QuicPair pair_;
  ControlPair control_;
  FilesSide host_;
  std::vector<std::unique_ptr<transport::SendStream>> held_;
};

TEST_F(HostileSender, TraversalAttemptsStayInsideTheDownloadFolder) {
  const fs::path dl = host_.download_dir();
  const struct {
    std::string name, folder, expected;
  } cases[] = {
      {"../../etc/passwd", "", "passwd"},
      {"/etc/shadow", "", "shadow"},
      {"x.txt", "../../up", "file_/file_/up/x.txt"},
      {"y.txt", "/abs/path", "abs/path/y.txt"},
      {"z.txt", "a//b/./c", "a/b/c/z.txt"},
      {"w.txt", "..\\..\\win", "file_/file_/win/w.txt"},
      {"v.txt", " . / .. /", "file_/v.txt"},
      {"..", "sub", "sub/file_"},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.folder);
    send_file({++id, c.name, 3, 0, c.folder}, "abc");
    auto r = next_result();
    EXPECT_EQ(r.transfer_id, id);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.saved_as, (dl / c.expected).string());
    EXPECT_EQ(read_file(dl / c.expected), "abc");
  }
  expect_outside_untouched();
}

// Folders nested past the limits are refused before anything is made; the limits count the
// folders that are made, not the pieces a header spells.
TEST_F(HostileSender, TreesTooDeepOrPathsTooLongAreRefusedBeforeAnythingIsMade) {
  const fs::path dl = host_.download_dir();
  const auto nested = [](const std::string& top, std::size_t levels, const std::string& piece,
                         const std::string& sep = "/") {
    std::string folder = top;
    for (std::size_t i = 1; i < levels; ++i) folder += sep + piece;
    return folder;
  };
  // A folder text of exactly `bytes` bytes in pieces a receiver keeps as they are.
  const auto folder_of = [](char top, std::size_t bytes) {
    std::string f(1, top);
    while (bytes - f.size() > 201) f += "/" + std::string(200, 'l');
    const std::size_t rest = bytes - f.size();
    if (rest == 1) f.insert(0, 1, top);
    else if (rest > 1) f += "/" + std::string(rest - 1, 'm');
    return f;
  };
  // The longest path still taken: the download folder, "/", the folders, "/", the name, and
  // room for " (n)" and ".part".
  const std::size_t longest =
      files::kMaxPathBytes - dl.string().size() - 2 - std::string("f.bin").size() - files::kNameSuffixBytes;
  const struct {
    std::string folder;
    bool taken;
    std::string error;
  } cases[] = {
      {nested("a", files::kMaxFolderDepth, "d"), true, ""},
      {nested("b", files::kMaxFolderDepth + 1, "d"), false,
       "folders nested too deeply: f.bin is 65 folders down (at most 64)"},
      {nested("c", 3000, "d"), false, "folders nested too deeply: f.bin is 3000 folders down (at most 64)"},
      {nested("e", files::kMaxFolderDepth + 1, "d", "\\"), false,
       "folders nested too deeply: f.bin is 65 folders down (at most 64)"},
      {nested("g", 500, ".", "/ /") + "/h", true, ""},  // blank and "." pieces make no folder
      {folder_of('p', longest), true, ""},
      {folder_of('q', longest + 1), false,
       "path too long: f.bin needs a path of 4096 bytes (at most 4095)"},
      {nested("r", 25, std::string(200, 'r')), false, "path too long: f.bin needs a path of "},
  };
  std::uint64_t id = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.substr(0, 40));
    send_file({++id, "f.bin", 3, 0, c.folder}, "abc");
    auto r = next_result();
    EXPECT_EQ(r.transfer_id, id);
    EXPECT_EQ(r.ok, c.taken) << r.error;
    const auto end = host_.events().end_of(id);
    if (c.taken) {
      EXPECT_TRUE(is_finished(end)) << failure_text(end);
    } else {
      EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
      EXPECT_TRUE(failure_text(end).starts_with(c.error)) << failure_text(end);
    }
    EXPECT_EQ(fs::exists(dl / c.folder.substr(0, c.folder.find_first_of("/\\"))), c.taken);
  }
  for (auto& e : fs::recursive_directory_iterator(dl)) {
    EXPECT_LE(e.path().string().size(), files::kMaxPathBytes);
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
  }
  expect_outside_untouched();
}

TEST_F(HostileSender, PlantedSymbolicLinksAreNeitherFollowedNorReplaced) {
  const fs::path dl = host_.download_dir();
  fs::create_directory_symlink(outside(), dl / "evil");
  fs::create_symlink(outside() / "target.txt", dl / "name.txt");        // dangling, to outside
  fs::create_symlink(outside() / "part-target", dl / "other.txt.part");  // a planted partial

  send_file({1, "x.txt", 3, 0, "evil"}, "abc");
  auto r = next_result();
  EXPECT_FALSE(r.ok);
  // The kernel names a link met with O_NOFOLLOW | O_DIRECTORY "Not a directory".
  EXPECT_TRUE(r.error.starts_with("can't create " + (dl / "evil").string() + ": ")) << r.error;

  send_file({2, "x.txt", 3, 0, "evil/deeper"}, "abc");
  EXPECT_FALSE(next_result().ok);

  send_file({3, "name.txt", 3, 0, ""}, "abc");
  r = next_result();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.saved_as, (dl / "name (2).txt").string());
  EXPECT_TRUE(fs::is_symlink(dl / "name.txt"));

  send_file({4, "other.txt", 3, 0, ""}, "abc");
  r = next_result();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.saved_as, (dl / "other (2).txt").string());
  EXPECT_TRUE(fs::is_symlink(dl / "other.txt.part"));
  expect_outside_untouched();
}

TEST_F(HostileSender, SizesThatDoNotMatchFailAndLeaveNothingBehind) {
  const fs::path dl = host_.download_dir();
  const struct {
    std::uint64_t size;
    std::string data;
    std::string error;
  } cases[] = {
      {10, std::string(20, 'x'), "received more data than announced"},
      {1'000'000, std::string(300'000, 'x'), "transfer was interrupted"},
      {5, "abc", "transfer was interrupted"},
      // More than the disk holds: refused before a byte is written.
      {std::uint64_t{1} << 62, std::string(300'000, 'x'),
       fmt::format("not enough free space in {} for f.bin (4.0 EB needed, ", dl.string())},
  };
  std::uint64_t id = 500;
  for (const auto& c : cases) {
    send_file({++id, "f.bin", c.size, 0, ""}, c.data);
    auto r = next_result();
    EXPECT_EQ(r.transfer_id, id);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
    EXPECT_TRUE(failure_text(host_.events().end_of(id)).starts_with(c.error));
  }
  // Started carried the announced size; nothing was allocated for it and no file stays.
  EXPECT_EQ(std::get<TransferEvent::Started>(host_.events().of(504).front().value).size,
            std::uint64_t{1} << 62);
  EXPECT_TRUE(fs::is_empty(dl));
}

TEST_F(HostileSender, BadHeadersAreRefusedWithoutAResult) {
  // A duplicate id: the first transfer keeps its id while it waits for data.
  send_raw(framed({900, "slow.bin", 10, 0, ""}), "12345", /*finish=*/false);
  ASSERT_TRUE(host_.events().wait([](const auto& events) { return !events.empty(); }));
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string data;
    std::string error;
  } cases[] = {
      {framed({0, "a", 1, 0, ""}), "x", "invalid transfer id 0"},
      {framed({std::uint64_t{1} << 53, "a", 1, 0, ""}), "x", "invalid transfer id 9007199254740992"},
      {framed({900, "dup.bin", 1, 0, ""}), "x", "transfer id 900 is already in use"},
      {{0x00, 0x10, 0x00, 0x00}, "x", "file header too large (1048576 bytes)"},
      {{}, "", "empty file stream"},
      {{0x00, 0x00}, "x", "file stream ended inside its header"},
  };
  std::size_t refused = 0;
  for (const auto& c : cases) {
    send_raw(c.bytes, c.data);
    ++refused;
    // Refusals are reported under id 0 (the first transfer's own events carry 900).
    ASSERT_TRUE(host_.events().wait(
        [&](const std::vector<TransferEvent>& events) {
          return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
                   return e.id() == 0;
                 })) >= refused;
        },
        10s));
    EXPECT_EQ(host_.events().of(0).back(), (TransferEvent{TransferEvent::Failed{c.error, 0}}));
  }
  EXPECT_TRUE(host_.files().transfers().contains(900));
  // The first transfer is still whole: it completes.
  rt_.run([&]() -> Task<void> {
    EXPECT_TRUE(co_await held_.front()->write_all(std::vector<std::uint8_t>(5, '6')));
    held_.front()->finish();
  }());
  auto r = next_result();
  EXPECT_EQ(r.transfer_id, 900u);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(read_file(host_.download_dir() / "slow.bin"), "1234566666");
}

TEST_F(HostileSender, AStalledHeaderIsGivenUp) {
  send_raw({}, "", /*finish=*/false);  // only the type byte
  ASSERT_TRUE(host_.events().wait([](const auto& events) { return !events.empty(); }, 60s));
  EXPECT_EQ(host_.events().all().front(),
            (TransferEvent{TransferEvent::Failed{"the file header did not arrive in time", 0}}));
  // The stream was stopped: writing to it fails soon.
  const bool failed = rt_.run([&]() -> Task<bool> {
    for (int i = 0; i < 100; ++i) {
      if (!co_await held_.front()->write_all(std::vector<std::uint8_t>(1000, 'x'))) co_return true;
      co_await async::sleep_for(20ms);
    }
    co_return false;
  }());
  EXPECT_TRUE(failed);
}

TEST_F(HostileSender, RefusalAnswersOnlyAHeaderThatArrivesInTime) {
  host_.files().set_allowed(false);
  send_raw(framed({31, "a", 1, 0, ""}), "x");
  auto r = next_result();
  EXPECT_EQ(r, (protocol::FileResult{31, false, "Your partner allowed viewing only", {}, 0}));
  send_raw({}, "", /*finish=*/false);
  send_raw(framed({32, "b", 1, 0, ""}), "x");
  // The stalled one is dropped without an answer; the next one is answered.
  EXPECT_EQ(next_result().transfer_id, 32u);
  EXPECT_TRUE(host_.events().all().empty());
}

TEST_F(HostileSender, FileAccessOffAbortsRunningTransfersSilently) {
  send_raw(framed({77, "part.bin", 100, 0, ""}), "half", /*finish=*/false);
  ASSERT_TRUE(host_.events().wait([](const auto& events) {
    for (const auto& e : events)
      if (std::holds_alternative<TransferEvent::Progress>(e.value)) return true;
    return false;
  }));
  const auto before = host_.events().all().size();
  host_.files().set_allowed(false);
  ASSERT_TRUE(eventually([&] { return fs::is_empty(host_.download_dir()); }));
  rt_.run([&]() -> Task<void> { co_await async::sleep_for(100ms); }());
  EXPECT_EQ(host_.events().all().size(), before);
  EXPECT_FALSE(host_.files().transfers().contains(77));
}

}  // namespace
}  // namespace tervalon::session
