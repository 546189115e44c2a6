#pragma once

// What an update must pass before it is installed: a newer semantic version, and a minisign
// signature (Ed25519; legacy "Ed" over the file or prehashed "ED" over its BLAKE2b-512, plus the
// global signature over the trusted comment) by the configured key.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tervalon/base/error.h"

namespace tervalon::desktop::updates {

// MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], compared by semantic-version precedence (the build part
// does not count).
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;
  static std::optional<Version> parse(std::string_view text);
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// The public key as the build carries it: the Base64 of a minisign public-key file (an
// "untrusted comment:" line, then the key line).
Result<PublicKey> parse_public_key(std::string_view base64_file);
// A minisign public-key file as minisign writes it.
Result<PublicKey> parse_public_key_file(std::string_view file);

// Verifies a minisign signature file (its text) over `data`; the trusted comment on success.
Result<std::string> verify_signature(const PublicKey& key, std::span<const std::uint8_t> data,
                                     std::string_view signature_file);

}  // namespace tervalon::desktop::updates
