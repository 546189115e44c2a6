/*
 * Checks that a device id stays tied to the first key bound to it, both in memory and across a
 * reopen of the file behind the store. The tests write through one BindingStore, let it go, then
 * open a second on the same path, so what the second reports can only have come from disk. Other
 * cases put text into the file directly, to separate a torn tail, which is repaired, from damage
 * that makes open fail.
 */
#include "bindings.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files.h"
#include "tervalon/base/random.h"

namespace tervalon::server {
namespace {

namespace fs = std::filesystem;

class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix gives each test its own directory, so runs side by side do not share a
    // bindings file.
    dir_ = fs::temp_directory_path() /
           ("tervalon-bindings-" + std::to_string(random::u64()));
    ASSERT_TRUE(files::ensure_dir(dir_));
    file_ = dir_ / "device-bindings";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static DeviceKey key(std::uint8_t fill) {
    DeviceKey k;
    k.fill(fill);
    return k;
  }
  // Reads the file afresh on each call; gives an empty string if it cannot be opened.
  std::string content() const {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(BindingsTest, FirstKeyKeepsTheIdAcrossRestart) {
  {
    // The inner scope destroys this store before the file is examined and opened again below.
    auto store = BindingStore::open(file_);
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_EQ((*store)->check("123456789", key(1)), BindingStore::Outcome::Unbound);
    EXPECT_EQ((*store)->bind("123456789", key(1)), BindingStore::Outcome::Unbound);
    EXPECT_EQ((*store)->bind("123456789", key(1)), BindingStore::Outcome::Same);
    EXPECT_EQ((*store)->bind("123456789", key(2)), BindingStore::Outcome::Other);
    EXPECT_EQ((*store)->bind("987654321", key(2)), BindingStore::Outcome::Unbound);
  }
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto store = BindingStore::open(file_);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->size(), 2u);
  EXPECT_EQ((*store)->check("123456789", key(1)), BindingStore::Outcome::Same);
  EXPECT_EQ((*store)->check("123456789", key(2)), BindingStore::Outcome::Other);
  EXPECT_EQ((*store)->check("987654321", key(2)), BindingStore::Outcome::Same);
}

TEST_F(BindingsTest, TornLastLineIsDroppedAndTheFileRepaired) {
  {
    auto store = BindingStore::open(file_);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->bind("123456789", key(1)));
  }
  {
    std::ofstream out(file_, std::ios::app);
    out << "987654321 AAAA";  // a write cut short by a crash
  }
  auto store = BindingStore::open(file_);
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_EQ((*store)->size(), 1u);
  EXPECT_EQ(content().find("987654321"), std::string::npos);
  // The repaired file takes new lines cleanly.
  ASSERT_EQ((*store)->bind("987654321", key(3)), BindingStore::Outcome::Unbound);
  // Releases the repaired store first, so the next open has to find the new line in the file.
  store->reset();
  auto again = BindingStore::open(file_);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->check("987654321", key(3)), BindingStore::Outcome::Same);
}

TEST_F(BindingsTest, RefusesDamagedFiles) {
  // Every text below ends in a newline, unlike the torn line above, so open must refuse it instead
  // of dropping a tail. The cases are a missing key, an eight-digit id, a trailing '=', a short
  // key, and one id listed twice with different keys.
  const std::string good_key(43, 'A');
  for (const std::string& text : std::vector<std::string>{"123456789\n", "12345678 " + good_key + "\n",
                           "123456789 " + good_key + "=\n", "123456789 short\n",
                           "123456789 " + good_key + "\n123456789 " + std::string(42, 'A') + "Q\n"}) {
    ASSERT_TRUE(files::write_atomic(file_, text, 0600));
    auto store = BindingStore::open(file_);
    EXPECT_FALSE(store) << text;
  }
}

TEST_F(BindingsTest, ConcurrentBindsOfOneIdHaveOneWinner) {
  auto store = BindingStore::open(file_);
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  std::atomic<int> winners = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Pads to nine digits: i = 7 gives "100000007". All eight threads try the same 50 ids,
        // each with its own key, so of 400 binds exactly 50 may report Unbound.
        auto id = fmt::format("1{:08}", i);
        auto r = (*store)->bind(id, key(static_cast<std::uint8_t>(t)));
        if (r && *r == BindingStore::Outcome::Unbound) ++winners;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 50);
  store->reset();
  auto reopened = BindingStore::open(file_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->size(), 50u);
}

}  // namespace
}  // namespace tervalon::server
