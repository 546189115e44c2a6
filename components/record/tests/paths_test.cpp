/*
 * Checks how recording file names and folders are chosen: the name is built from a peer name and a
 * UTC time, numbered when taken, and given a part suffix for continuations. The folder comes from
 * the user's directory settings or a default. Most fixture tests work in a temporary folder of
 * their own, and one temporarily changes process environment variables.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "tervalon/record/paths.h"

namespace tervalon::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tervalon-paths-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Unlike the path functions, the tests need the folder to exist, because they put files, links
    // and settings in it.
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The 999 ms show that names use whole seconds, cut off and not rounded up.
const auto JAN_2_2026 = sys_days{2026y / January / 2} + 3h + 4min + 5s + 999ms;

TEST_F(PathsTest, NamesFromPeerAndUtcTime) {
  EXPECT_EQ(recording_path(dir_, "Bob/Laptop", JAN_2_2026),
            dir_ / "Tervalon Bob_Laptop 2026-01-02 03-04-05.mkv");
  // Spaces at both ends of the peer name are trimmed.
  EXPECT_EQ(recording_path(dir_, " Bob Laptop ", JAN_2_2026),
            dir_ / "Tervalon Bob Laptop 2026-01-02 03-04-05.mkv");
  // Times before the epoch are raised to the epoch.
  EXPECT_EQ(recording_path(dir_, "x", system_clock::time_point{} - 5s),
            dir_ / "Tervalon x 1970-01-01 00-00-00.mkv");
  EXPECT_EQ(recording_path(dir_, "x", sys_days{2000y / February / 29} + 23h + 59min + 59s),
            dir_ / "Tervalon x 2000-02-29 23-59-59.mkv");
}

TEST_F(PathsTest, TakenNamesAreNumbered) {
  auto first = recording_path(dir_, "Bob/Laptop", JAN_2_2026);
  // Writing a byte creates the file, so the first name is now taken.
  std::ofstream(first).put('x');
  auto second = recording_path(dir_, "Bob/Laptop", JAN_2_2026);
  EXPECT_EQ(second, dir_ / "Tervalon Bob_Laptop 2026-01-02 03-04-05 (2).mkv");
  fs::create_directory(second);  // a folder of that name counts as taken too
  EXPECT_EQ(recording_path(dir_, "Bob/Laptop", JAN_2_2026),
            dir_ / "Tervalon Bob_Laptop 2026-01-02 03-04-05 (3).mkv");
  // Choosing a name does not create the file, so a name can still be taken before it is used.
  EXPECT_FALSE(fs::exists(dir_ / "Tervalon Bob_Laptop 2026-01-02 03-04-05 (3).mkv"));
}

TEST_F(PathsTest, UncheckableFolderGivesTheFirstNameAtOnce) {
  // A link to itself makes every lookup below it fail with an error instead of "not found".
  // Counting such an error as "taken" would try number after number without end.
  fs::create_symlink(dir_ / "loop", dir_ / "loop");
  EXPECT_EQ(recording_path(dir_ / "loop", "x", JAN_2_2026),
            dir_ / "loop" / "Tervalon x 2026-01-02 03-04-05.mkv");
}

TEST(FileNamePart, KeepsLettersDigitsDashAndSpace) {
  struct Case {
    std::string in, out;
  };
  // Each rejected character becomes one underscore, so "../../" turns into six. Letters and digits
  // of any script stay, malformed bytes are replaced one by one, and a name of only spaces becomes
  // empty.
  const Case cases[] = {
      {"Bob/Laptop", "Bob_Laptop"},
      {"../../etc", "______etc"},
      {"Zoë's Mac-Pro", "Zoë_s Mac-Pro"},
      {"日本語 ٣", "日本語 ٣"},
      {"tab\there\nnow", "tab_here_now"},
      {"  ", ""},
      {"\xFF\xC3", "__"},                // malformed UTF-8
      {"\xC0\xAF", "__"},                // overlong '/'
      {"a\xE2\x80\x83" "b", "a_b"},     // em space is not kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_part(c.in), c.out) << c.in;
}

TEST(FileNamePart, LongNamesAreCappedOnACharacterBoundary) {
  EXPECT_EQ(file_name_part(std::string(300, 'a')), std::string(PEER_NAME_MAX, 'a'));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "é";  // 2 bytes each
  const auto capped = file_name_part("x" + wide);
  // The leading "x" puts every two-byte character at an odd offset, so the cap falls inside one.
  // That character is dropped whole, leaving the name one byte under the limit.
  EXPECT_EQ(capped.size(), PEER_NAME_MAX - 1);
  EXPECT_EQ(capped.substr(0, 3), "xé");
  // The cap leaves a space at the end, which shows that trimming also happens after cutting.
  EXPECT_EQ(file_name_part(std::string(PEER_NAME_MAX - 1, 'b') + "  c"),
            std::string(PEER_NAME_MAX - 1, 'b'));
  const auto path = recording_path("/nowhere", std::string(10'000, 'z'), JAN_2_2026);
  // Leaves room for the longest suffixes a 32-bit number can produce within the 255-byte limit
  // that common Linux file systems set for a name.
  EXPECT_LT(path.filename().string().size() + sizeof " (part 4294967295) (4294967295)", 255u);
}

TEST(ContinuationPath, SitsBesideTheFirstFile) {
  EXPECT_EQ(continuation_path("/v/Tervalon Bob 2026-01-02 03-04-05.mkv", 2),
            fs::path("/v/Tervalon Bob 2026-01-02 03-04-05 (part 2).mkv"));
  // The "(2)" belongs to the first file's name and is kept; the part number goes after it.
  EXPECT_EQ(continuation_path("/v/Tervalon Bob 2026-01-02 03-04-05 (2).mkv", 3),
            fs::path("/v/Tervalon Bob 2026-01-02 03-04-05 (2) (part 3).mkv"));
}

TEST_F(PathsTest, VideosFolderFromUserDirs) {
  const fs::path home = "/home/u";
  struct Case {
    std::string file;  // empty: no file
    fs::path expected;
  };
  // Only an absolute path or "$HOME/" followed by something counts. Relative, unterminated or bare
  // home values fall back to Videos, and the last valid line wins.
  const Case cases[] = {
      {"", "/home/u/Videos"},
      {"XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", "/home/u/Filme"},
      {"# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\n  XDG_VIDEOS_DIR=\"/media/v ids\"\n",
       "/media/v ids"},
      {"XDG_VIDEOS_DIR=\"$HOME/My \\\"Clips\\\"\"\n", "/home/u/My \"Clips\""},
      {"XDG_VIDEOS_DIR=\"relative/path\"\n", "/home/u/Videos"},
      {"XDG_VIDEOS_DIR=\"$HOMEwork\"\n", "/home/u/Videos"},
      {"XDG_VIDEOS_DIR=\"$HOME/\"\n", "/home/u/Videos"},
      {"XDG_VIDEOS_DIR=\"$HOME/unterminated\n", "/home/u/Videos"},
      {"XDG_VIDEOS_DIR=\"$HOME/A\"\nXDG_VIDEOS_DIR=\"$HOME/B\"\n", "/home/u/B"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's file, so that the case with no file really runs without one.
    fs::remove(dir_ / "user-dirs.dirs");
    if (!c.file.empty()) std::ofstream(dir_ / "user-dirs.dirs") << c.file;
    EXPECT_EQ(user_videos_dir(home, dir_), c.expected) << c.file;
  }
}

TEST_F(PathsTest, DefaultFolderReadsTheEnvironment) {
  const fs::path config = dir_ / "config";
  fs::create_directories(config);
  std::ofstream(config / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Vids\"\n";
  const char* old_home = std::getenv("HOME");
  // Copied, because the pointer from getenv may become invalid once setenv changes the variable.
  const std::string saved_home = old_home ? old_home : "";
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_config = old_config ? old_config : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(default_recordings_dir(), fs::path("/home/someone/Vids/Tervalon"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(default_recordings_dir(), fs::path("/home/someone/Videos/Tervalon"));
  // The environment is shared by the whole process, so it is put back for later tests, including
  // the case where a variable was not set.
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  if (old_config) ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  // Working out the default folder must not create it.
  EXPECT_FALSE(fs::exists("/home/someone/Videos/Tervalon"));
}

}  // namespace
}  // namespace tervalon::record
