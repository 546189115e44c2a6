/*
 * Makes, checks and normalizes nine-digit device IDs, draws eight-character temporary passwords
 * and stores a permanent password as an Argon2id encoded string. generate_device_id feeds random
 * 32-bit words to device_id_from_draws, which takes its source as a parameter, so a fixed sequence
 * of draws gives a fixed ID. normalize_device_id drops every non-digit without complaint, so
 * is_valid_device_id has to see the raw text to catch stray letters.
 */
#include <argon2.h>

#include "tervalon/base/random.h"
#include "tervalon/config/config.h"

namespace tervalon::config {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string normalize_device_id(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_ascii_digit(c)) out.push_back(c);
  return out;
}

bool is_valid_device_id(std::string_view text) {
  std::size_t digits = 0;
  for (char c : text) {
    if (is_ascii_digit(c)) {
      if (digits == 0 && c == '0') return false;
      ++digits;
    } else if (c != ' ' && c != '-') {
      return false;
    }
  }
  return digits == 9;
}

std::string device_id_from_draws(const std::function<std::uint32_t()>& draw) {
  // Multiply-and-shift range reduction; rejecting the top remainder keeps exactly four
  // accepted draws behind every ID.
  constexpr std::uint64_t kRange = 900'000'000;
  constexpr std::uint32_t kLimit = 3'599'999'999;
  for (;;) {
    const std::uint64_t product = std::uint64_t{draw()} * kRange;
    if (static_cast<std::uint32_t>(product) > kLimit) continue;
    // The high word runs from 0 to 899,999,999, so the sum has nine digits and no leading zero. A
    // draw of 5 gives 4,500,000,000, high word 1 and ID 100000001; a draw of 4 leaves the low word
    // at 3,600,000,000 and is rejected.
    return std::to_string((product >> 32) + 100'000'000);
  }
}

std::string generate_device_id() {
  return device_id_from_draws([] {
    std::uint32_t v;
    random::fill({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    return v;
  });
}

std::string generate_temp_password() {
  std::string out(8, '\0');
  for (auto& c : out) c = kTempPasswordAlphabet[random::uniform(kTempPasswordAlphabet.size())];
  return out;
}

std::string DeviceConfig::display_id() const { return format_device_id(device_id); }

// Passing nullopt clears the hash, while an empty password is still hashed. If Argon2 fails, the
// previous hash stays in place.
ConfigResult<void> DeviceConfig::set_permanent_password(std::optional<std::string_view> password) {
  if (!password) {
    permanent_password_hash.reset();
    return {};
  }
  const auto salt = random::array<kArgon2SaltSize>();
  std::string encoded(argon2_encodedlen(kArgon2Iterations, kArgon2Memory, kArgon2Lanes,
                                        kArgon2SaltSize, kArgon2HashSize, Argon2_id),
                      '\0');
  const int rc = argon2id_hash_encoded(kArgon2Iterations, kArgon2Memory, kArgon2Lanes,
                                       password->data(), password->size(), salt.data(),
                                       salt.size(), kArgon2HashSize, encoded.data(),
                                       encoded.size());
  if (rc != ARGON2_OK) return std::unexpected(ConfigError::hash(argon2_error_message(rc)));
  // argon2_encodedlen counts the terminating NUL, which must not end up in the stored string.
  encoded.resize(encoded.find('\0'));
  permanent_password_hash = std::move(encoded);
  return {};
}

}  // namespace tervalon::config
