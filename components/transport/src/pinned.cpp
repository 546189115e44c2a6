/*
 * Checks a server by the SHA-256 digest of its end-entity certificate and by nothing else in that
 * certificate. The pin arrives as text, is decoded to 32 bytes and is held by the verifier placed
 * in the client configuration. Printing and parsing use the same unpadded URL-safe base64, so a
 * printed fingerprint parses back to the same digest.
 */
#include "tervalon/transport/pinned.h"

#include <sodium.h>

#include "tervalon/base/encoding.h"
#include "tervalon/base/random.h"
#include "tervalon/base/text.h"

namespace tervalon::transport::pinned {
namespace {

Fingerprint sha256(std::span<const std::uint8_t> data) {
  Fingerprint out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

}  // namespace

Result<Fingerprint> parse_fingerprint(std::string_view text) {
  auto bytes = encoding::base64_decode(text::trim_ascii_space(text), encoding::Base64::UrlSafeNoPad);
  // 32 bytes are one whole digest, 43 characters without padding. The check also bounds the copy
  // below, which trusts the decoded length.
  if (!bytes || bytes->size() != 32) return fail(std::string(kInvalidServerKey));
  Fingerprint out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string fingerprint_text(std::span<const std::uint8_t> certificate_der) {
  auto digest = sha256(certificate_der);
  return encoding::base64_encode(digest, encoding::Base64::UrlSafeNoPad);
}

Status Pinned::verify_server_cert(std::span<const std::uint8_t> end_entity_der) const {
  auto digest = sha256(end_entity_der);
  if (!random::equal_ct(digest, expected_)) return fail(std::string(kServerKeyMismatch));
  return {};
}

Result<std::shared_ptr<const ClientConfig>> pinned_client_config(
    std::string_view text, std::shared_ptr<const TransportConfig> transport) {
  auto expected = parse_fingerprint(text);
  if (!expected) return std::unexpected(std::move(expected.error()));
  return make_client_config(std::make_shared<Pinned>(*expected), {std::string(kRendezvousAlpn)},
                            std::move(transport));
}

}  // namespace tervalon::transport::pinned
