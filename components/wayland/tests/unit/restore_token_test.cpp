// The file that keeps the desktop portal's restore token between sessions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tervalon/wayland/portal.h"

namespace tervalon::wayland {
namespace {

namespace fs = std::filesystem;

class RestoreTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tervalon-token-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Puts `text` in the file as something other than this program might have.
  void put(const fs::path& file, const std::string& text, fs::perms mode) {
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, mode);
  }

  fs::path dir_;
};

TEST_F(RestoreTokens, WhatIsInTheFileCountsAsAToken) {
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  struct Case {
    std::string name;
    std::string text;
    fs::perms mode;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"as written", "4b1a2c3d-9e8f-4a5b-8c7d-6e5f4a3b2c1d\n", owner, "4b1a2c3d-9e8f-4a5b-8c7d-6e5f4a3b2c1d"},
      {"without the line's end", "abc123", owner, "abc123"},
      {"empty", "", owner, std::nullopt},
      {"a bare line end", "\n", owner, std::nullopt},
      {"two lines", "abc\ndef\n", owner, std::nullopt},
      {"a space", "abc def\n", owner, std::nullopt},
      {"a control byte", "abc\x01\n", owner, std::nullopt},
      {"not ASCII", "t\xc3\xb6ken\n", owner, std::nullopt},
      {"too long", std::string(513, 'a'), owner, std::nullopt},
      {"longest", std::string(512, 'a'), owner, std::string(512, 'a')},
      // Someone else could have put it there.
      {"others may write", "abc123\n", owner | fs::perms::others_write, std::nullopt},
      {"the group may write", "abc123\n", owner | fs::perms::group_write, std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path file = dir_ / "token";
    put(file, c.text, c.mode);
    EXPECT_EQ(RestoreTokenFile(file).read(), c.token) << c.name;
  }
  EXPECT_EQ(RestoreTokenFile(dir_ / "missing").read(), std::nullopt);
  // A link is not followed, wherever it points.
  put(dir_ / "elsewhere", "abc123\n", owner);
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
  EXPECT_EQ(RestoreTokenFile(dir_ / "link").read(), std::nullopt);
}

TEST_F(RestoreTokens, WrittenOwnerOnlyReplacedWholeAndDropped) {
  // The folder is made when missing, for this user only.
  const RestoreTokenFile tokens(dir_ / "config" / "portal-restore-token");
  EXPECT_EQ(tokens.read(), std::nullopt);
  EXPECT_TRUE(tokens.drop()) << "no file is no error";

  ::umask(022);
  ASSERT_TRUE(tokens.write("first-token"));
  EXPECT_EQ(tokens.read(), "first-token");
  struct stat st{};
  ASSERT_EQ(::stat(tokens.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(tokens.path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The next start's token replaces the used one; nothing is left beside it.
  put(fs::path(tokens.path()) += ".tmp", "left over", fs::perms::owner_all);
  ASSERT_TRUE(tokens.write("second-token"));
  EXPECT_EQ(tokens.read(), "second-token");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tokens.path().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"portal-restore-token"});

  ASSERT_TRUE(tokens.drop());
  EXPECT_FALSE(fs::exists(tokens.path()));
  EXPECT_EQ(tokens.read(), std::nullopt);

  // Where no file can be made, writing says so.
  put(dir_ / "a-file", "", fs::perms::owner_read | fs::perms::owner_write);
  auto nowhere = RestoreTokenFile(dir_ / "a-file" / "token").write("third-token");
  EXPECT_FALSE(nowhere);
}

}  // namespace
}  // namespace tervalon::wayland
