/*
 * Covers device ids, temporary passwords and the permanent password hash. The id tests check
 * formatting, stripping and validation of typed text, then feed chosen draws to the range
 * reduction before sampling the real generator. Temporary passwords are judged by counting symbols
 * over many samples. For the permanent password, Python's argon2 recomputes or verifies the stored
 * hash, so the result does not rest on this component's own hashing.
 */
#include <array>
#include <map>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "python_oracle.h"
#include "tervalon/base/encoding.h"
#include "tervalon/config/config.h"
#include "tervalon/config/phc.h"

namespace tervalon::config {
namespace {

// Formatting drops what is not an ASCII digit and groups from the left whatever the length, so the
// last group may be short: "ab1c2d3e4" leaves 1234 and gives "123 4".
TEST(DeviceId, FormatGroupsDigitsInThrees) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"123456789", "123 456 789"}, {"123 456-789", "123 456 789"}, {"12345", "123 45"},
      {"", ""},                     {"ab1c2d3e4", "123 4"},        {"1234567890", "123 456 789 0"},
      {"١٢٣", ""},  // digits of other scripts are not ASCII digits
  };
  for (const auto& c : cases) EXPECT_EQ(format_device_id(c.in), c.out) << c.in;

  DeviceConfig config;
  config.device_id = "987654321";
  EXPECT_EQ(config.display_id(), "987 654 321");
}

TEST(DeviceId, NormalizeKeepsOnlyAsciiDigits) {
  EXPECT_EQ(normalize_device_id("123 456-789"), "123456789");
  EXPECT_EQ(normalize_device_id("a1b2c3 x9"), "1239");
  EXPECT_EQ(normalize_device_id("١٢٣4"), "4");
  EXPECT_EQ(normalize_device_id(""), "");
}

// Spaces and hyphens are ignored; any other extra character, even a tab, is refused. What remains
// must be nine ASCII digits that do not start with 0.
TEST(DeviceId, Validity) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {"123456789", true},    {"123 456 789", true},  {"123-456-789", true},
      {" 123--456  789 ", true},
      {"023456789", false},   {"0 23456789", false},  {"12345678", false},
      {"1234567890", false},  {"123.456.789", false}, {"123a456789", false},
      {"12345678a9", false},  {"", false},            {"123\t456789", false},
      {"12345678٩", false},  // an Arabic-Indic nine
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_device_id(c.in), c.ok) << c.in;
}

TEST(DeviceId, RangeReductionMapsDrawsWithoutBias) {
  // Feeds scripted draws and reports how many were used. at() throws when the list runs out, so an
  // unexpected extra draw fails the test.
  auto from = [](std::vector<std::uint32_t> draws) {
    std::size_t used = 0;
    auto id = device_id_from_draws([&] { return draws.at(used++); });
    return std::pair{id, used};
  };
  EXPECT_EQ(from({0}), (std::pair<std::string, std::size_t>{"100000000", 1}));
  EXPECT_EQ(from({0xFFFFFFFF}), (std::pair<std::string, std::size_t>{"999999999", 1}));
  // The results fit 100000000 plus the upper 32 bits of draw times 900000000. 5 * 900000000 is
  // 4500000000, which holds 2^32 once, hence 100000001.
  EXPECT_EQ(from({5}), (std::pair<std::string, std::size_t>{"100000001", 1}));
  // 4 * 900000000 leaves a remainder of 3600000000, above the limit: drawn again.
  EXPECT_EQ(from({4, 0}), (std::pair<std::string, std::size_t>{"100000000", 2}));

  for (int i = 0; i < 1000; ++i) {
    auto id = generate_device_id();
    ASSERT_EQ(id.size(), 9u);
    ASSERT_TRUE(is_valid_device_id(id)) << id;
  }
}

TEST(TempPassword, UsesTheAlphabetUniformly) {
  std::map<char, int> counts;
  constexpr int kPasswords = 20000;
  for (int i = 0; i < kPasswords; ++i) {
    auto p = generate_temp_password();
    ASSERT_EQ(p.size(), 8u);
    for (char c : p) {
      ASSERT_NE(kTempPasswordAlphabet.find(c), std::string_view::npos) << p;
      ++counts[c];
    }
  }
  // Checked first because a symbol that never came up has no entry, and the loop below would pass
  // over it. The margin of 450 there is over six standard deviations, so chance failures are very
  // rare.
  ASSERT_EQ(counts.size(), 32u);
  // 160000 draws over 32 symbols: 5000 expected, standard deviation about 70.
  for (auto [c, n] : counts) EXPECT_NEAR(n, 5000, 450) << c;
}

TEST(PermanentPassword, StoresArgon2idThatAnIndependentImplementationReproduces) {
  DeviceConfig config;
  const std::string password = "correct horse ✓ battery";
  ASSERT_TRUE(config.set_permanent_password(password));
  ASSERT_TRUE(config.permanent_password_hash);
  const std::string stored = *config.permanent_password_hash;
  // Unpadded Base64 takes 22 characters for the 16-byte salt and 43 for the 32-byte hash.
  EXPECT_TRUE(std::regex_match(
      stored, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << stored;

  auto parsed = phc::parse_argon2(stored);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->salt.size(), 16u);
  ASSERT_TRUE(parsed->hash);
  const auto hex = [](const auto& b) { return encoding::hex_encode(b); };
  // The password travels as hex, so its non-ASCII character needs no quoting in the Python source.
  // The salt comes from the stored string, since a new one would give another hash.
  const std::string expected = testing::run_python(
      "from argon2.low_level import hash_secret_raw, Type\n"
      "print(hash_secret_raw(bytes.fromhex(\"" + hex(encoding::as_bytes(password)) + "\"), "
      "bytes.fromhex(\"" + hex(parsed->salt) + "\"), time_cost=2, memory_cost=19456, "
      "parallelism=1, hash_len=32, type=Type.ID, version=19).hex())");
  EXPECT_EQ(hex(*parsed->hash), expected);

  // A second hash of the same password differs by its salt; clearing removes it.
  DeviceConfig other;
  ASSERT_TRUE(other.set_permanent_password(password));
  EXPECT_NE(*other.permanent_password_hash, stored);
  ASSERT_TRUE(other.set_permanent_password(std::nullopt));
  EXPECT_FALSE(other.permanent_password_hash);
}

// An empty password is still a password that is set; only nullopt clears the hash.
TEST(PermanentPassword, EmptyPasswordIsHashedLikeAnyOther) {
  DeviceConfig config;
  ASSERT_TRUE(config.set_permanent_password(""));
  ASSERT_TRUE(config.permanent_password_hash);
  // verify takes the cost parameters from the stored string and raises an exception on a mismatch.
  const std::string check = testing::run_python(
      "import argon2\n"
      "print(argon2.PasswordHasher().verify(\"" + *config.permanent_password_hash + "\", \"\"))");
  EXPECT_EQ(check, "True");
}

}  // namespace
}  // namespace tervalon::config
