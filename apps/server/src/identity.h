#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "tervalon/base/error.h"
#include "tervalon/transport/quic.h"

// The server's certificate. Devices pin the SHA-256 digest of its DER encoding (the server key),
// so it is made once and kept in the state folder; a new certificate means every device must be
// given the new key.
namespace tervalon::server {

inline constexpr const char* kCertificateFile = "server-cert.pem";
inline constexpr const char* kPrivateKeyFile = "server-key.pem";

// Loads the certificate and key from `state_dir`, or makes and stores them when neither exists
// (key file 0600). Refuses a folder that holds only one of the two rather than silently making a
// new certificate that no device knows.
Result<transport::CertificatePem> load_or_create_identity(const std::filesystem::path& state_dir);

// The server key text: SHA-256 of the certificate's DER, URL-safe base64 without padding.
std::string server_key_text(std::span<const std::uint8_t> certificate_der);

}  // namespace tervalon::server
