/*
 * Generates and checks time-based one-time codes (TOTP over HMAC-SHA1) and builds the otpauth URI
 * for enrolling a secret. code_at and verify both run the base32 secret through decode_secret and
 * the key through hotp, then wipe the decoded key. Time enters as a step number: verify divides
 * Unix seconds by kPeriod, while code_at expects a caller that has already done so.
 */
#include "tervalon/config/totp.h"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nettle/hmac.h>
#include <sodium.h>

#include "tervalon/base/base32.h"
#include "tervalon/base/bytes.h"
#include "tervalon/base/encoding.h"
#include "tervalon/base/random.h"
#include "tervalon/base/text.h"

namespace tervalon::config::totp {
namespace {

// Drops white space and "=", then decodes; nothing for any other stray character.
std::optional<std::vector<std::uint8_t>> decode_secret(std::string_view secret) {
  std::string cleaned;
  cleaned.reserve(secret.size());
  // The loop has no increment of its own; next_code_point moves pos.
  for (std::size_t pos = 0; pos < secret.size();) {
    auto cp = text::next_code_point(secret, pos);
    if (!cp) return std::nullopt;
    if (*cp == '=' || text::is_white_space(*cp)) continue;
    // This must come before the narrowing cast, or U+0141 would be cut to 0x41 and pass as "A".
    if (*cp >= 0x80) return std::nullopt;
    cleaned.push_back(static_cast<char>(*cp));
  }
  return encoding::base32_decode_loose(cleaned);
}

std::string hotp(std::span<const std::uint8_t> key, std::uint64_t step) {
  std::array<std::uint8_t, 8> message;
  // The step goes in as eight big-endian bytes, filled from the last one backwards.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(step);
    step >>= 8;
  }
  hmac_sha1_ctx ctx;
  hmac_sha1_set_key(&ctx, key.size(), key.data());
  hmac_sha1_update(&ctx, message.size(), message.data());
  std::array<std::uint8_t, SHA1_DIGEST_SIZE> mac;
  hmac_sha1_digest(&ctx, mac.size(), mac.data());
  sodium_memzero(&ctx, sizeof ctx);

  // The low four bits of the last byte pick where to read: 0x5A gives offset 10 and bytes 10 to
  // 13. The highest offset, 15, ends at byte 18, inside the 20-byte digest. Clearing the top bit
  // keeps the value within 31 bits.
  const std::size_t offset = mac[19] & 0x0F;
  const std::uint32_t value = bytes::load_be<std::uint32_t>(mac.data() + offset) & 0x7FFF'FFFF;
  // Zero padding matters because verify compares text: 42 has to become "000042".
  return fmt::format("{:06}", value % 1'000'000);
}

}  // namespace

std::string generate_secret() {
  auto bytes = random::array<kSecretBytes>();
  auto text = encoding::base32_encode(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

std::optional<std::string> code_at(std::string_view secret, std::uint64_t step) {
  auto key = decode_secret(secret);
  // An empty key is refused here because HMAC would accept it and still produce a code.
  if (!key || key->empty()) return std::nullopt;
  auto code = hotp(*key, step);
  sodium_memzero(key->data(), key->size());
  return code;
}

// Returns the step that matched, not just success. White space in the typed code is ignored, so
// "123 456" works, but any other non-digit refuses it.
std::optional<std::uint64_t> verify(std::string_view secret, std::string_view code,
                                    std::uint64_t unix_seconds) {
  std::string typed;
  for (std::size_t pos = 0; pos < code.size();) {
    auto cp = text::next_code_point(code, pos);
    if (!cp || (*cp < '0' || *cp > '9')) {
      if (cp && text::is_white_space(*cp)) continue;
      return std::nullopt;
    }
    typed.push_back(static_cast<char>(*cp));
  }
  if (typed.size() != static_cast<std::size_t>(kDigits)) return std::nullopt;

  auto key = decode_secret(secret);
  if (!key || key->empty()) return std::nullopt;
  const std::uint64_t now = unix_seconds / kPeriod;
  // Allows one step of clock drift either way. At step 0 the subtraction would wrap around, so 0
  // is tried twice instead.
  const std::uint64_t steps[] = {now == 0 ? 0 : now - 1, now, now + 1};
  std::optional<std::uint64_t> match;
  for (std::uint64_t step : steps) {
    const auto expected = hotp(*key, step);
    if (random::equal_ct(encoding::as_bytes(expected), encoding::as_bytes(typed))) {
      match = step;
      // Leaves the loop rather than the function so that the key is still wiped below.
      break;
    }
  }
  sodium_memzero(key->data(), key->size());
  return match;
}

std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string otpauth_uri(std::string_view secret, std::string_view account) {
  const std::string label = fmt::format("Tervalon:{}", account);
  std::string encoded;
  for (char ch : label) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and would not print as two
    // hex digits.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == ':' || c == '_' || c == '~';
    if (plain) {
      encoded.push_back(ch);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("otpauth://totp/{}?secret={}&issuer=Tervalon&algorithm=SHA1&digits={}&period={}",
                     encoded, secret, kDigits, kPeriod);
}

}  // namespace tervalon::config::totp
