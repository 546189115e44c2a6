/*
 * Writes small recordings and reads them back with the test parser to check layout, timing, naming
 * and failure handling. The recorder opens its file only at a usable key frame, groups blocks into
 * clusters, and fills in the segment size and duration when finished. The multi-part writer sits
 * on top and starts another recorder when a key frame brings a new picture size. The streams are
 * tiny hand-made samples, since these tests compare bytes and never decode them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "mkv_reader.h"
#include "tervalon/record/paths.h"
#include "tervalon/record/recorder.h"

namespace tervalon::record {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const Bytes KEY_AU = {0, 0, 0, 1, 0x09, 0xF0,              // AUD
                      0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F,  // SPS
                      0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,  // PPS
                      0, 0, 0, 1, 0x65, 0x88, 0x84};       // IDR slice
const Bytes P_AU = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
const Bytes OPUS = {0xF8, 0xFF, 0xFE};

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tervalon-record-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Without a key frame neither the file nor its folder is created. Finishing still succeeds, but
// with an empty path.
TEST_F(RecorderTest, OnlyPFramesWriteNothing) {
  Recorder r(dir_ / "a" / "never.mkv");
  ASSERT_TRUE(r.video(P_AU, false, 640, 480, 0));
  ASSERT_TRUE(r.audio(OPUS, 20));
  EXPECT_FALSE(r.is_open());
  auto done = std::move(r).finish();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(RecorderTest, KeyFrameWithoutParameterSetsCreatesNothingUntilOneHasThem) {
  const fs::path path = dir_ / "later.mkv";
  Recorder r(path);
  // Its SPS has three bytes, one too few for the configuration record, so it counts as missing.
  const Bytes short_sps = {0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
  for (const Bytes& au : {Bytes{0, 0, 1, 0x65, 0x88}, short_sps}) {
    auto v = r.video(au, true, 64, 48, 0);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), RecordError::Kind::NoParameterSets);
    EXPECT_EQ(v.error().to_string(), "the video stream has no H.264 parameter sets");
    EXPECT_FALSE(fs::exists(path));
  }
  // The earlier errors did not spoil the recorder: the next complete key frame opens the file.
  ASSERT_TRUE(r.video(KEY_AU, true, 64, 48, 40));
  EXPECT_TRUE(r.is_open());
  EXPECT_EQ(r.width(), 64u);
  auto done = std::move(r).finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(**done, path);
}

TEST_F(RecorderTest, LayoutClustersAndFinishingPatch) {
  const fs::path path = dir_ / "sub" / "rec.mkv";
  Recorder r(path);
  ASSERT_TRUE(r.audio(OPUS, 1'000));                 // before the file: dropped
  ASSERT_TRUE(r.video(KEY_AU, true, 1280, 720, 1'200));
  ASSERT_TRUE(r.audio(OPUS, 1'150));                 // before its cluster: −50
  ASSERT_TRUE(r.video(P_AU, false, 1280, 720, 1'233));
  ASSERT_TRUE(r.audio(OPUS, 6'300));                 // 5,100 ms after the cluster: new cluster
  ASSERT_TRUE(r.audio(OPUS, 6'300));
  ASSERT_TRUE(r.video(P_AU, false, 1280, 720, 7'000));
  ASSERT_TRUE(r.video(KEY_AU, true, 1280, 720, 9'000));  // key frame: new cluster
  ASSERT_TRUE(r.audio(OPUS, 10'000));
  // Arrives out of order. It is stored as it comes, and the duration still follows the latest
  // time, 10,000 ms.
  ASSERT_TRUE(r.audio(OPUS, 9'999));
  auto done = std::move(r).finish();
  ASSERT_TRUE(done) << done.error().to_string();
  ASSERT_EQ(**done, path);

  const Bytes bytes = read_file(path);
  const auto top = parse(bytes, 0, bytes.size());
  ASSERT_EQ(top.size(), 2u);
  const Element& header = top[0];
  EXPECT_EQ(header.id, 0x1A45DFA3u);
  EXPECT_EQ(header.child(0x4282)->text(), "matroska");
  EXPECT_EQ(header.child(0x4287)->uint(), 4u);
  EXPECT_EQ(header.child(0x4285)->uint(), 2u);

  const Element& segment = top[1];
  EXPECT_EQ(segment.id, 0x18538067u);
  // The size field has a fixed eight bytes, so the final size can be written over the placeholder
  // without moving any data.
  EXPECT_EQ(segment.size_length, 8u);
  EXPECT_FALSE(segment.unknown_size);  // patched
  ASSERT_EQ(segment.children.size(), 5u);  // Info, Tracks, three clusters

  const Element& info = segment.children[0];
  EXPECT_EQ(info.child(0x2AD7B1)->uint(), 1'000'000u);
  EXPECT_EQ(info.child(0x4D80)->text(), "Tervalon");
  EXPECT_EQ(info.child(0x5741)->text(), "Tervalon");
  // The latest block time, 10,000 ms, plus 20 ms.
  EXPECT_EQ(info.child(0x4489)->real(), 10'020.0);
  EXPECT_EQ(info.children.back().id, 0x4489u);

  const auto entries = segment.children[1].all(0xAE);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->child(0x86)->text(), "V_MPEG4/ISO/AVC");
  // The configuration record holds the SPS and PPS taken out of the key frame, which is why the
  // stored frames can do without them.
  EXPECT_EQ(entries[0]->child(0x63A2)->data,
            (Bytes{1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1F, 1, 0, 4, 0x68,
                   0xCE, 0x3C, 0x80}));
  EXPECT_EQ(entries[0]->child(0xE0)->child(0xB0)->uint(), 1280u);
  EXPECT_EQ(entries[0]->child(0xE0)->child(0xBA)->uint(), 720u);
  EXPECT_EQ(entries[1]->child(0x86)->text(), "A_OPUS");
  EXPECT_EQ(entries[1]->child(0x63A2)->data.size(), 19u);
  // This and the next value are in nanoseconds: 6.5 ms of codec delay and 80 ms of seek pre-roll.
  EXPECT_EQ(entries[1]->child(0x56AA)->uint(), 6'500'000u);
  EXPECT_EQ(entries[1]->child(0x56BB)->uint(), 80'000'000u);
  EXPECT_EQ(entries[1]->child(0xE1)->child(0xB5)->real(), 48'000.0);
  EXPECT_EQ(entries[1]->child(0xE1)->child(0x9F)->uint(), 1u);

  struct Expect {
    std::uint64_t timecode;
    std::vector<std::tuple<unsigned, int, bool>> blocks;  // track, relative time, key
  };
  // A cluster starts at a key frame or when a block lies too far from the current cluster's time,
  // as the audio at 6,300 ms does. Block times are relative to their cluster: 1,150 - 1,200 = -50
  // and 7,000 - 6,300 = 700.
  const Expect clusters[] = {
      {1'200, {{1, 0, true}, {2, -50, true}, {1, 33, false}}},
      {6'300, {{2, 0, true}, {2, 0, true}, {1, 700, false}}},
      {9'000, {{1, 0, true}, {2, 1'000, true}, {2, 999, true}}},
  };
  for (std::size_t c = 0; c < 3; ++c) {
    // The first two children are Info and Tracks, so clusters begin at index 2.
    const Element& cluster = segment.children[2 + c];
    ASSERT_EQ(cluster.id, 0x1F43B675u);
    // The cluster's time has to precede its blocks, because a reader needs it to place them.
    EXPECT_EQ(cluster.children.front().id, 0xE7u);
    EXPECT_EQ(cluster.children.front().uint(), clusters[c].timecode);
    const auto blocks = cluster.all(0xA3);
    ASSERT_EQ(blocks.size(), clusters[c].blocks.size()) << c;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const auto got = block(*blocks[b]);
      const auto [track, rel, key] = clusters[c].blocks[b];
      EXPECT_EQ(got.track, track) << c << "/" << b;
      EXPECT_EQ(got.rel, rel) << c << "/" << b;
      EXPECT_EQ(got.key, key) << c << "/" << b;
      // Only audio payloads are compared here; two video frames are checked after the loop.
      EXPECT_EQ(got.frame, track == 2 ? OPUS : got.frame);
    }
  }
  // The key frame is stored as its slice only, with a 4-byte length.
  EXPECT_EQ(block(*segment.children[2].all(0xA3)[0]).frame, (Bytes{0, 0, 0, 3, 0x65, 0x88, 0x84}));
  EXPECT_EQ(block(*segment.children[2].all(0xA3)[2]).frame, (Bytes{0, 0, 0, 3, 0x41, 0x9A, 0x02}));
}

// A block's relative time is a signed 16-bit number. 5,000 - 45,000 = -40,000 does not fit and
// becomes -32,768, while 44,999 gives -1.
TEST_F(RecorderTest, RelativeTimesAreClamped) {
  const fs::path path = dir_ / "clamp.mkv";
  Recorder r(path);
  ASSERT_TRUE(r.video(KEY_AU, true, 64, 48, 45'000));
  ASSERT_TRUE(r.audio(OPUS, 5'000));   // 40,000 ms before the cluster
  ASSERT_TRUE(r.audio(OPUS, 44'999));
  ASSERT_TRUE(std::move(r).finish());
  const auto top = parse_file(path);
  const auto blocks = top[1].children[2].all(0xA3);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(block(*blocks[1]).rel, -32'768);
  EXPECT_EQ(block(*blocks[2]).rel, -1);
  // The latest block is the video frame at 45,000 ms, and it too gets 20 ms added. The audio at
  // 44,999 ms would give only 45,019.
  EXPECT_EQ(top[1].child(0x1549A966)->child(0x4489)->real(), 45'020.0);
}

TEST_F(RecorderTest, NeverReplacesAnExistingFileAndTakesTheNextNumberedName) {
  // Another recording of the same partner in the same second took the name, and its "(2)",
  // after this one chose it.
  fs::create_directories(dir_);
  const fs::path path = dir_ / "taken.mkv";
  { std::ofstream(path) << "precious"; }
  { std::ofstream(dir_ / "taken (2).mkv") << "precious too"; }
  Recorder r(path);
  // The file is created here and not in the constructor, so this is where the taken names are
  // discovered.
  ASSERT_TRUE(r.video(KEY_AU, true, 64, 48, 0));
  EXPECT_TRUE(r.is_open());
  // The path now reports the name really used, which may differ from the one requested.
  EXPECT_EQ(r.path(), dir_ / "taken (3).mkv");
  auto done = std::move(r).finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::optional(dir_ / "taken (3).mkv"));
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "precious");

  // A dangling link is not followed either: the file goes beside it.
  const fs::path link = dir_ / "link.mkv";
  // A plain existence check follows links and reports a dangling one as absent, so this case needs
  // more than such a check.
  fs::create_symlink(dir_ / "elsewhere.mkv", link);
  Recorder through(link);
  ASSERT_TRUE(through.video(KEY_AU, true, 64, 48, 0));
  EXPECT_EQ(through.path(), dir_ / "link (2).mkv");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.mkv"));

  // A numbered name counts on rather than growing another number.
  EXPECT_EQ(numbered_path(dir_ / "a (3).mkv", 4), dir_ / "a (4).mkv");
  EXPECT_EQ(numbered_path(dir_ / "a (part 2).mkv", 2), dir_ / "a (part 2) (2).mkv");
}

// Leaving the inner scope destroys the recorder without finishing it, which stands in for a crash.
// The size stays unknown and the duration 0, yet the file can still be parsed because an unknown
// size runs to the end.
TEST_F(RecorderTest, UnfinishedRecordingKeepsItsPlaceholders) {
  const fs::path path = dir_ / "crash.mkv";
  {
    Recorder r(path);
    ASSERT_TRUE(r.video(KEY_AU, true, 64, 48, 0));
    ASSERT_TRUE(r.video(KEY_AU, true, 64, 48, 1'000));  // flushes the first cluster
    ASSERT_TRUE(r.audio(OPUS, 1'020));
  }
  const auto top = parse_file(path);
  EXPECT_TRUE(top[1].unknown_size);
  EXPECT_EQ(top[1].child(0x1549A966)->child(0x4489)->real(), 0.0);
  // The second cluster was still in memory and is lost; only the one flushed by the next key frame
  // is in the file.
  EXPECT_EQ(top[1].all(0x1F43B675).size(), 1u);
}

TEST_F(RecorderTest, CreatedFileFollowsTheProcessMask) {
  const fs::path path = dir_ / "mode.mkv";
  // New files are requested with mode 0666, so a mask of 022 leaves 0644. The mask matters only
  // while the file is created, during the first key frame, and is restored right after that.
  const mode_t old = ::umask(022);
  Recorder r(path);
  ASSERT_TRUE(r.video(KEY_AU, true, 64, 48, 0));
  ::umask(old);
  ASSERT_TRUE(std::move(r).finish());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RecorderTest, IoFailureIsReported) {
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "file") << "x"; }
  Recorder r(dir_ / "file" / "rec.mkv");  // its folder is a file
  // The folder cannot be created below a regular file. The error comes from the call that opens
  // the recording, and the recorder stays closed.
  auto v = r.video(KEY_AU, true, 64, 48, 0);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), RecordError::Kind::Io);
  EXPECT_FALSE(r.is_open());
}

// Wraps an access unit as a frame with timestamp 0; the writer gets its time as a separate
// argument.
VideoFrame frame(const Bytes& au, bool key, std::uint16_t w, std::uint16_t h) {
  return VideoFrame{key, 0, w, h, au};
}

TEST_F(RecorderTest, SizeChangeAtKeyFramesContinuesInNumberedParts) {
  const fs::path first = dir_ / "Tervalon Bob 2026-01-02 03-04-05.mkv";
  RecordingWriter w(first);
  ASSERT_TRUE(w.video(frame(KEY_AU, true, 640, 480), 0));
  // Only a key frame can start a new file, since a P frame depends on pictures in the current one.
  ASSERT_TRUE(w.video(frame(P_AU, false, 800, 600), 40));  // not a key frame: same file
  ASSERT_TRUE(w.video(frame(KEY_AU, true, 640, 480), 80));  // same size: same file
  EXPECT_EQ(w.part(), 1u);
  ASSERT_TRUE(w.video(frame(KEY_AU, true, 800, 600), 120));
  EXPECT_EQ(w.part(), 2u);
  ASSERT_TRUE(w.audio(OPUS, 140));
  ASSERT_TRUE(w.video(frame(KEY_AU, true, 1024, 768), 160));
  EXPECT_EQ(w.part(), 3u);
  // The name is built from the first file, so the suffixes do not pile up as "(part 2) (part 3)".
  EXPECT_EQ(w.current().path(), dir_ / "Tervalon Bob 2026-01-02 03-04-05 (part 3).mkv");
  auto done = std::move(w).finish();
  ASSERT_TRUE(done) << done.error().to_string();
  // The result names the first file, however many parts follow.
  EXPECT_EQ(**done, first);

  const std::pair<fs::path, std::uint64_t> parts[] = {
      {first, 640},
      {dir_ / "Tervalon Bob 2026-01-02 03-04-05 (part 2).mkv", 800},
      {dir_ / "Tervalon Bob 2026-01-02 03-04-05 (part 3).mkv", 1024},
  };
  for (const auto& [path, width] : parts) {
    // The size is known only after finishing, so this also shows that switching parts finishes the
    // previous file.
    const auto top = parse_file(path);
    ASSERT_EQ(top.size(), 2u) << path;
    EXPECT_FALSE(top[1].unknown_size) << path;  // every part was finished
    const auto* tracks = top[1].child(0x1654AE6B);
    EXPECT_EQ(tracks->all(0xAE)[0]->child(0xE0)->child(0xB0)->uint(), width) << path;
  }
  EXPECT_EQ(parse_file(first)[1].all(0x1F43B675).size(), 2u);  // key frames at 0 and 80
}

// As with a single recorder, finishing succeeds with an empty path when no key frame came.
TEST_F(RecorderTest, WriterWithoutKeyFramesRecordsNothing) {
  RecordingWriter w(dir_ / "none.mkv");
  ASSERT_TRUE(w.video(frame(P_AU, false, 640, 480), 0));
  auto done = std::move(w).finish();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

}  // namespace
}  // namespace tervalon::record
