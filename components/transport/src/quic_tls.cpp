/*
 * Builds the TLS side of QUIC connections on GnuTLS: reusable client and server configurations,
 * and the per-connection sessions made from them. A maker checks its input, fills an Impl with
 * credentials, parsed priorities and the ALPN list, and hands it out as a shared const config. The
 * setup functions turn a config into a session, with common_session doing the steps both sides
 * share. During the handshake GnuTLS calls back into verify_server_certificate or
 * require_transport_params, which find their connection through the session pointer. Sessions
 * borrow the config's credentials and verifier, so the config and the TlsLink must outlive them.
 */
#include "quic_tls.h"

#include <array>
#include <ctime>
#include <mutex>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "tervalon/base/random.h"

namespace tervalon::transport {
namespace {

// QUIC needs the AEADs it can also use for header protection; CCM_8 is not among them, and the
// middlebox compatibility mode has no place in QUIC.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// The static flag makes the global setup run once even when several threads build configurations
// at the same time; a second caller waits until the first is through.
void ensure_tls_init() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

Error tls_error(std::string_view what, int code) {
  return Error(fmt::format("{}: {}", what, detail::tls_error_text(code)));
}

// Frees a buffer that GnuTLS allocated for an export. Datums that only point into a caller's
// string, as in make_server_config, must stay plain gnutls_datum_t, since gnutls_free must not see
// that memory.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() {
    if (d.data) gnutls_free(d.data);
  }
};

// The handle starts null, so a return before or after a failed init has nothing to release.
struct PrivKey {
  gnutls_x509_privkey_t k = nullptr;
  ~PrivKey() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};

struct Crt {
  gnutls_x509_crt_t c = nullptr;
  ~Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

// The datums borrow the bytes of `alpn`, which must stay alive and unchanged while they are in
// use. The const_cast is there because gnutls_datum_t has no const form; nothing is written
// through it.
std::vector<gnutls_datum_t> alpn_datums(const std::vector<std::string>& alpn) {
  std::vector<gnutls_datum_t> out;
  for (const auto& a : alpn) {
    out.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                   static_cast<unsigned>(a.size())});
  }
  return out;
}

// Replaces GnuTLS's chain and name validation with the configured verifier; the handshake's
// CertificateVerify is still checked by GnuTLS against the presented key.
int verify_server_certificate(gnutls_session_t session) {
  // common_session stored the address of the link's `ref` here, and its user_data leads back to
  // the link. If either is absent the handshake is refused, so a session that was wired up
  // incompletely cannot pass without a verifier.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* link = ref ? static_cast<detail::TlsLink*>(ref->user_data) : nullptr;
  if (!link || !link->verifier) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) {
    // GnuTLS gets the same error code for each refusal, so the reason is kept in the link for the
    // connection's error text.
    link->verify_failure = "the server presented no certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Entry 0 is the server's own certificate. Further chain entries are not passed on, so the
  // verifier has to decide from this one alone.
  auto st = link->verifier->verify_server_cert({certs[0].data, certs[0].size});
  if (!st) {
    link->verify_failure = st.error().to_string();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// Runs once the ClientHello's extensions are read. Without the client's transport parameters
// ngtcp2 has no negotiated version and aborts on an assertion at its next write of a Handshake or
// 1-RTT packet; so such a hello is refused (missing_extension) before anything answers it.
int require_transport_params(gnutls_session_t session, unsigned, unsigned, unsigned,
                             const gnutls_datum_t*) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ngtcp2_conn* conn = ref ? ref->get_conn(ref) : nullptr;
  // The parameters come from ngtcp2's own state and not from the hook's arguments, which is why
  // the hook has to run after the hello is processed. A version of 0 means that none has been
  // negotiated.
  if (!conn || !ngtcp2_conn_get_remote_transport_params(conn) ||
      ngtcp2_conn_get_negotiated_version(conn) == 0) {
    return GNUTLS_E_MISSING_EXTENSION;
  }
  return 0;
}

}  // namespace

// Also runs when a maker gives up halfway, hence the null checks. GnuTLS sessions keep a pointer
// to the credentials, not a copy, so none may still be open when this runs.
ClientConfig::Impl::~Impl() {
  if (priority) gnutls_priority_deinit(priority);
  if (cred) gnutls_certificate_free_credentials(cred);
}
ServerConfig::Impl::~Impl() {
  if (priority) gnutls_priority_deinit(priority);
  if (cred) gnutls_certificate_free_credentials(cred);
}

ClientConfig::ClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the class, because unique_ptr needs the complete Impl to delete it.
ClientConfig::~ClientConfig() = default;
const TransportConfig& ClientConfig::transport() const { return *impl_->transport; }

ServerConfig::ServerConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerConfig::~ServerConfig() = default;
const TransportConfig& ServerConfig::transport() const { return *impl_->transport; }
// The reference is good for as long as the config lives.
const std::vector<std::uint8_t>& ServerConfig::certificate_der() const {
  return impl_->certificate_der;
}

std::shared_ptr<const TransportConfig> transport_config() {
  return std::make_shared<const TransportConfig>();
}

// Gives an error, not a config, when the verifier is null or the ALPN list is empty. A null
// `transport` is allowed and selects the defaults of transport_config().
Result<std::shared_ptr<const ClientConfig>> make_client_config(
    std::shared_ptr<const ServerCertVerifier> verifier, std::vector<std::string> alpn,
    std::shared_ptr<const TransportConfig> transport) {
  ensure_tls_init();
  if (!verifier) return fail("a client configuration needs a certificate verifier");
  if (alpn.empty()) return fail("a client configuration needs an ALPN protocol");
  auto impl = std::make_unique<ClientConfig::Impl>();
  // Allocated straight into `impl`, so each later early return releases it through ~Impl.
  int rv = gnutls_certificate_allocate_credentials(&impl->cred);
  if (rv != 0) return fail(tls_error("TLS credentials", rv));
  // The callback belongs to the credentials, which many sessions share; it therefore gets the
  // verifier from the session's link and not from here.
  gnutls_certificate_set_verify_function(impl->cred, verify_server_certificate);
  impl->verifier = std::move(verifier);
  impl->alpn = std::move(alpn);
  impl->transport = transport ? std::move(transport) : transport_config();
  // Parsed once and shared: a session given the text would build its own copy (8 KiB each).
  rv = gnutls_priority_init(&impl->priority, kPriority, nullptr);
  if (rv != 0) return fail(tls_error("TLS versions and ciphers", rv));
  return std::make_shared<const ClientConfig>(std::move(impl));
}

// Makes a new P-256 key and a certificate signed with that same key, both returned as PEM text.
// `san` becomes the common name as well as the DNS name: "node" gives "CN=node". It should be a
// plain host name, since the DN is parsed and a comma would begin another attribute.
Result<CertificatePem> make_self_signed_certificate(std::string_view san) {
  ensure_tls_init();
  PrivKey key;
  Crt crt;
  int rv = gnutls_x509_privkey_init(&key.k);
  // Generation runs only after a successful init, so the single check below covers both calls.
  if (rv == 0)
    rv = gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv != 0) return fail(tls_error("certificate key", rv));
  rv = gnutls_x509_crt_init(&crt.c);
  if (rv != 0) return fail(tls_error("certificate", rv));

  auto serial = random::array<16>();
  serial[0] &= 0x7f;  // a positive number
  // The mask turns 0x9c into 0x1c, but 0x80 into 0. Setting 1 then keeps the serial nonzero and
  // its first byte significant, so it stays 16 bytes long.
  if (serial[0] == 0) serial[0] = 1;
  std::time_t now = std::time(nullptr);
  const std::string name(san);
  const std::string dn = "CN=" + name;
  const char* err = nullptr;
  // The chain stops at the first failing call and leaves its code in `rv`. Signing has to come
  // last because the signature covers the fields set before it. The start lies 24 hours back, so a
  // peer whose clock is somewhat slow accepts the certificate; it runs for 3650 days from now.
  if ((rv = gnutls_x509_crt_set_version(crt.c, 3)) != 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.c, serial.data(), serial.size())) != 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.c, now - 24 * 3600)) != 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.c, now + 10LL * 365 * 24 * 3600)) != 0 ||
      (rv = gnutls_x509_crt_set_dn(crt.c, dn.c_str(), &err)) != 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, name.data(),
                                                 name.size(), GNUTLS_FSAN_SET)) != 0 ||
      (rv = gnutls_x509_crt_set_key(crt.c, key.k)) != 0 ||
      (rv = gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1)) != 0 ||
      (rv = gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE)) != 0 ||
      (rv = gnutls_x509_crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_SERVER, 0)) != 0 ||
      (rv = gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0)) != 0) {
    return fail(tls_error("self-signed certificate", rv));
  }
  Datum cert_pem, key_pem;
  if ((rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_PEM, &cert_pem.d)) != 0 ||
      (rv = gnutls_x509_privkey_export2_pkcs8(key.k, GNUTLS_X509_FMT_PEM, nullptr,
                                              GNUTLS_PKCS_PLAIN, &key_pem.d)) != 0) {
    return fail(tls_error("self-signed certificate", rv));
  }
  CertificatePem out;
  // Copied by length, since the datums free their buffers when the function returns.
  out.certificate.assign(reinterpret_cast<const char*>(cert_pem.d.data), cert_pem.d.size);
  out.private_key.assign(reinterpret_cast<const char*>(key_pem.d.data), key_pem.d.size);
  return out;
}

Result<std::shared_ptr<const ServerConfig>> make_server_config(
    const CertificatePem& identity, std::vector<std::string> alpn,
    std::shared_ptr<const TransportConfig> transport) {
  ensure_tls_init();
  if (alpn.empty()) return fail("a server configuration needs an ALPN protocol");
  auto impl = std::make_unique<ServerConfig::Impl>();
  int rv = gnutls_certificate_allocate_credentials(&impl->cred);
  if (rv != 0) return fail(tls_error("TLS credentials", rv));
  // Both datums point into `identity`, which is only read during this call.
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(identity.certificate.data())),
                      static_cast<unsigned>(identity.certificate.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(identity.private_key.data())),
                     static_cast<unsigned>(identity.private_key.size())};
  rv = gnutls_certificate_set_x509_key_mem2(impl->cred, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr,
                                            GNUTLS_PKCS_PLAIN);
  // Unlike the other calls, this one may return a positive index on success, so only negative
  // values are errors.
  if (rv < 0) return fail(tls_error("server certificate and key", rv));

  // The PEM text is parsed a second time to get the certificate's DER bytes, which
  // certificate_der() hands out.
  Crt crt;
  Datum der;
  if ((rv = gnutls_x509_crt_init(&crt.c)) != 0 ||
      (rv = gnutls_x509_crt_import(crt.c, &cert, GNUTLS_X509_FMT_PEM)) != 0 ||
      (rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &der.d)) != 0) {
    return fail(tls_error("server certificate", rv));
  }
  impl->certificate_der.assign(der.d.data, der.d.data + der.d.size);
  rv = gnutls_priority_init(&impl->priority, kPriority, nullptr);
  if (rv != 0) return fail(tls_error("TLS versions and ciphers", rv));
  impl->alpn = std::move(alpn);
  impl->transport = transport ? std::move(transport) : transport_config();
  return std::make_shared<const ServerConfig>(std::move(impl));
}

// Counterpart of peer_server_config. Both offer kPeerAlpn, and since the sessions make ALPN
// mandatory, the two have to change together.
Result<std::shared_ptr<const ClientConfig>> peer_client_config(
    std::shared_ptr<const TransportConfig> transport) {
  return make_client_config(std::make_shared<AcceptAnyCert>(), {std::string(kPeerAlpn)},
                            std::move(transport));
}

// Each call makes a new key and certificate, so certificate_der() differs between two configs;
// keep one config where the certificate must stay the same.
Result<std::shared_ptr<const ServerConfig>> peer_server_config(
    std::shared_ptr<const TransportConfig> transport) {
  auto identity = make_self_signed_certificate(kPeerServerName);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return make_server_config(*identity, {std::string(kPeerAlpn)}, std::move(transport));
}

namespace detail {

std::string tls_error_text(int code) { return gnutls_strerror(code); }

// An alert that GnuTLS has no name for is shown by its number. The cast to unsigned char is needed
// because tolower is undefined for negative values.
std::string tls_alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  if (!name) return fmt::format("TLS alert {}", alert);
  std::string s(name);
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

namespace {
// Steps shared by client and server, run before the handshake starts. GnuTLS keeps the address of
// `link->ref`, so the link must not move or die while the session is in use.
Status common_session(TlsSession& s, gnutls_priority_t priority,
                      gnutls_certificate_credentials_t cred, const std::vector<std::string>& alpn,
                      unsigned alpn_flags, TlsLink* link) {
  int rv = gnutls_priority_set(s.session, priority);
  if (rv != 0) return fail(tls_error("TLS versions and ciphers", rv));
  gnutls_session_set_ptr(s.session, &link->ref);
  rv = gnutls_credentials_set(s.session, GNUTLS_CRD_CERTIFICATE, cred);
  if (rv != 0) return fail(tls_error("TLS credentials", rv));
  auto protos = alpn_datums(alpn);
  rv = gnutls_alpn_set_protocols(s.session, protos.data(), static_cast<unsigned>(protos.size()),
                                 alpn_flags);
  if (rv != 0) return fail(tls_error("ALPN", rv));
  return {};
}
}  // namespace

// `s` must be empty, because gnutls_init overwrites the handle without freeing an earlier one.
// After an error the session may exist half configured; `s` still owns and releases it.
Status setup_client_session(TlsSession& s, const ClientConfig& cfg, const std::string& server_name,
                            TlsLink* link) {
  ensure_tls_init();
  const auto& impl = cfg.impl();
  int rv = gnutls_init(&s.session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return fail(tls_error("TLS session", rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(s.session) != 0)
    return fail("TLS session: QUIC setup refused");
  // A borrowed pointer: the config keeps the verifier alive. It has to be set before the
  // handshake, as verify_server_certificate refuses a link without one.
  link->verifier = impl.verifier.get();
  if (auto st = common_session(s, impl.priority, impl.cred, impl.alpn, GNUTLS_ALPN_MANDATORY, link); !st) return st;
  // With an empty name no server name extension is sent.
  if (!server_name.empty()) {
    rv = gnutls_server_name_set(s.session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    if (rv != 0) return fail(tls_error("server name", rv));
  }
  return {};
}

// The link's verifier is left alone, since the verify callback is installed only on client
// credentials.
Status setup_server_session(TlsSession& s, const ServerConfig& cfg, TlsLink* link) {
  ensure_tls_init();
  const auto& impl = cfg.impl();
  // No session tickets: nothing here resumes a session, and each ticket costs a post-handshake
  // message and its retransmission state on every connection.
  int rv = gnutls_init(&s.session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS);
  if (rv != 0) return fail(tls_error("TLS session", rv));
  if (ngtcp2_crypto_gnutls_configure_server_session(s.session) != 0)
    return fail("TLS session: QUIC setup refused");
  gnutls_handshake_set_hook_function(s.session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     require_transport_params);
  // With server precedence the order of the config's list decides: a server with "b", "a" and a
  // client offering "a", "b" settle on "b". No common protocol ends the handshake.
  return common_session(s, impl.priority, impl.cred, impl.alpn,
                        GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE, link);
}

}  // namespace detail
}  // namespace tervalon::transport
