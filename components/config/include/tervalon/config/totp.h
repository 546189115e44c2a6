#pragma once

// Time-based one-time codes (RFC 6238 over RFC 4226): HMAC-SHA1, six digits, 30-second steps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervalon::config::totp {

inline constexpr std::uint64_t kPeriod = 30;
inline constexpr int kDigits = 6;
inline constexpr std::size_t kSecretBytes = 20;

// 20 random bytes as 32 characters of unpadded upper-case base32.
std::string generate_secret();

// The code of one time step. The secret may be in either case, grouped with white space and
// padded with "="; nothing when it holds anything else or decodes to no byte.
std::optional<std::string> code_at(std::string_view secret, std::uint64_t step);

// The step (previous, current or next, in that order) whose code the typed code matches;
// white space in the typed code is ignored.
std::optional<std::uint64_t> verify(std::string_view secret, std::string_view code,
                                    std::uint64_t unix_seconds);

// Seconds since the Unix epoch; 0 when the clock is set before it.
std::uint64_t now_secs();

// The "otpauth://totp/" provisioning URI for authenticator apps.
std::string otpauth_uri(std::string_view secret, std::string_view account);

}  // namespace tervalon::config::totp
