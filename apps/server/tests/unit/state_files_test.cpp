/*
 * Checks that the server refuses to start on state that others own or could have written. Each
 * case spoils one piece of a freshly made folder, then loads the identity and opens the bindings
 * on a separate thread, so that a blocked open can be noticed. The error must begin with the
 * spoiled path and name the remedy or reason, and the private key must be unchanged.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "bindings.h"
#include "files.h"
#include "identity.h"
#include "tervalon/base/random.h"

namespace tervalon::server {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a vanished key also shows up as a
// difference.
std::string content_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The state the server keeps, in a fresh folder: certificate, key and bindings.
class StateFiles : public ::testing::Test {
 protected:
  // The state is made by the same calls the test repeats later, so any refusal is due to what was
  // spoiled in between.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tervalon-state-" + std::to_string(random::u64()));
    ASSERT_TRUE(load_or_create_identity(dir_));
    ASSERT_TRUE(BindingStore::open(bindings()));
  }
  // Owner access is restored first, because removing the entries needs write and search permission
  // on the folder.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  fs::path bindings() const { return dir_ / "device-bindings"; }

  fs::path dir_;
};

TEST_F(StateFiles, StateOthersCouldHaveWrittenIsRefusedAndKept) {
  using Path = const fs::path&;
  struct Case {
    const char* name;
    std::function<fs::path(Path dir)> spoil;  // returns what the error must name
    std::string fix;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"folder writable by all", [](Path d) { ::chmod(d.c_str(), 0777); return d; }, "chmod go-w "},
      {"key writable by the group",
       [](Path d) { ::chmod((d / kPrivateKeyFile).c_str(), 0620); return d / kPrivateKeyFile; },
       "chmod go-w "},
      {"certificate writable by all",
       [](Path d) { ::chmod((d / kCertificateFile).c_str(), 0666); return d / kCertificateFile; },
       "chmod go-w "},
      {"bindings writable by all",
       [](Path d) { ::chmod((d / "device-bindings").c_str(), 0666); return d / "device-bindings"; },
       "chmod go-w "},
      // Would block the start for ever if it were opened as a file.
      {"bindings a FIFO",
       [](Path d) {
         // mkfifo fails on an existing path, so the regular file has to go first.
         fs::remove(d / "device-bindings");
         EXPECT_EQ(::mkfifo((d / "device-bindings").c_str(), 0600), 0);
         return d / "device-bindings";
       },
       "a FIFO, not a regular file"},
      {"key of another user",
       [](Path d) {
         EXPECT_EQ(::chown((d / kPrivateKeyFile).c_str(), 65534, 65534), 0);
         return d / kPrivateKeyFile;
       },
       "sudo chown ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A skip ends the whole test, so the case that needs root stands last, after the others have
    // run.
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TearDown();
    SetUp();
    const std::string key = content_of(dir_ / kPrivateKeyFile);
    const fs::path named = c.spoil(dir_);

    auto starting = std::async(std::launch::async, [&]() -> Status {
      if (auto identity = load_or_create_identity(dir_); !identity) return fail(identity.error());
      if (auto store = BindingStore::open(bindings()); !store) return fail(store.error());
      return {};
    });
    if (starting.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ::close(::open(bindings().c_str(), O_WRONLY | O_NONBLOCK));  // lets the stuck reader end
      // The future's destructor waits for its thread, so the stuck reader had to be released
      // before returning here.
      FAIL() << "starting blocked";
    }
    auto started = starting.get();
    ASSERT_FALSE(started);
    const std::string text = started.error().to_string();
    // Position 0 means the message starts with the path.
    EXPECT_EQ(text.find(named.string()), 0u) << text;
    EXPECT_NE(text.find(c.fix), std::string::npos) << text;
    // Nothing is made anew in place of what is there.
    EXPECT_EQ(content_of(dir_ / kPrivateKeyFile), key);
  }
}

}  // namespace
}  // namespace tervalon::server
