#pragma once

// TLS side of the QUIC adapter (GnuTLS). Private to the transport component.

#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "tervalon/transport/quic.h"

namespace tervalon::transport {

struct ClientConfig::Impl {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;  // shared by every session made from this config
  std::shared_ptr<const ServerCertVerifier> verifier;
  std::vector<std::string> alpn;
  std::shared_ptr<const TransportConfig> transport;
  ~Impl();
};

struct ServerConfig::Impl {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;  // shared by every session made from this config
  std::vector<std::uint8_t> certificate_der;
  std::vector<std::string> alpn;
  std::shared_ptr<const TransportConfig> transport;
  ~Impl();
};

namespace detail {

// What the TLS callbacks of one connection reach through the session pointer.
struct TlsLink {
  // GnuTLS's session pointer points at `ref`; its user_data points back at this link.
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* conn = nullptr;
  const ServerCertVerifier* verifier = nullptr;
  std::string verify_failure;           // the verifier's refusal, kept for the connection's error
};

// Owns one GnuTLS session.
struct TlsSession {
  gnutls_session_t session = nullptr;
  TlsSession() = default;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession() {
    if (session) gnutls_deinit(session);
  }
};

Status setup_client_session(TlsSession& s, const ClientConfig& cfg, const std::string& server_name,
                            TlsLink* link);
Status setup_server_session(TlsSession& s, const ServerConfig& cfg, TlsLink* link);

// GnuTLS's text for an error code.
std::string tls_error_text(int code);
// Name of a TLS alert ("no application protocol").
std::string tls_alert_text(std::uint8_t alert);

}  // namespace detail
}  // namespace tervalon::transport
