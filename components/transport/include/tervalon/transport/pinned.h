#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tervalon/base/error.h"
#include "tervalon/transport/quic.h"

// Trust in exactly one rendezvous server certificate: the one whose SHA-256 digest is the
// configured server key (43 characters of URL-safe base64 without padding).
namespace tervalon::transport::pinned {

inline constexpr std::string_view kInvalidServerKey = "invalid server key";
inline constexpr std::string_view kServerKeyMismatch =
    "server key does not match (wrong server or server key)";

using Fingerprint = std::array<std::uint8_t, 32>;

// The 32-byte digest from the key text (white space around it ignored); "invalid server key"
// for anything but the canonical unpadded URL-safe encoding of 32 bytes.
Result<Fingerprint> parse_fingerprint(std::string_view text);

// The key text of a certificate (DER): what the server program prints for its own certificate.
std::string fingerprint_text(std::span<const std::uint8_t> certificate_der);

// Accepts only the certificate with the expected digest, whatever its names and dates.
class Pinned final : public ServerCertVerifier {
 public:
  explicit Pinned(Fingerprint expected) : expected_(expected) {}
  Status verify_server_cert(std::span<const std::uint8_t> end_entity_der) const override;

 private:
  Fingerprint expected_;
};

// The rendezvous client configuration: Pinned with the parsed key, ALPN "tervalon-rendezvous/1".
Result<std::shared_ptr<const ClientConfig>> pinned_client_config(
    std::string_view text, std::shared_ptr<const TransportConfig> transport = transport_config());

}  // namespace tervalon::transport::pinned
