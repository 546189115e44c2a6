#include "identity.h"

#include <sys/stat.h>

#include "files.h"
#include "tervalon/base/encoding.h"
#include "tervalon/base/log.h"
#include "tervalon/transport/pinned.h"

namespace tervalon::server {

namespace fs = std::filesystem;

Result<transport::CertificatePem> load_or_create_identity(const fs::path& state_dir) {
  if (auto s = files::ensure_dir(state_dir); !s) return fail(std::move(s.error()));
  fs::path cert_path = state_dir / kCertificateFile;
  fs::path key_path = state_dir / kPrivateKeyFile;
  auto cert = files::read_optional(cert_path);
  if (!cert) return fail(std::move(cert.error()));
  auto key = files::read_optional(key_path);
  if (!key) return fail(std::move(key.error()));

  if (cert->has_value() && key->has_value()) {
    struct stat st{};
    if (::stat(key_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      log::get("server")->warn("{} was readable by others; making it owner-only", key_path.string());
      ::chmod(key_path.c_str(), 0600);
    }
    return transport::CertificatePem{std::move(**cert), std::move(**key)};
  }
  if (cert->has_value() || key->has_value())
    return fail("{} holds only one of {} and {}; restore the missing file or remove both to make "
                "a new certificate (devices then need the new server key)",
                state_dir.string(), kCertificateFile, kPrivateKeyFile);

  auto made = transport::make_self_signed_certificate(transport::kRendezvousServerName);
  if (!made) return fail(made.error().context("could not make the server certificate"));
  // Key first: a crash in between leaves a key without certificate, which is refused above
  // instead of pairing a stored certificate with a key that was never written.
  if (auto s = files::write_atomic(key_path, made->private_key, 0600); !s) return fail(std::move(s.error()));
  if (auto s = files::write_atomic(cert_path, made->certificate, 0644); !s) return fail(std::move(s.error()));
  log::get("server")->info("made a new server certificate in {}", state_dir.string());
  return *made;
}

std::string server_key_text(std::span<const std::uint8_t> certificate_der) {
  // The same function the devices' pinning uses, so the printed key always matches it.
  return transport::pinned::fingerprint_text(certificate_der);
}

}  // namespace tervalon::server
