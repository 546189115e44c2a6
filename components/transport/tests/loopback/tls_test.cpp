// Certificates and pinning against an independent implementation (python3-cryptography).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "quic_fixture.h"
#include "tervalon/transport/pinned.h"

namespace tervalon::transport::testing {
namespace {

using ::testing::HasSubstr;

// Runs the oracle over a DER certificate; gives its output lines.
std::string python_oracle(const std::vector<std::uint8_t>& der) {
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("tervalon-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "cert.der";
  {
    // The inner block closes the stream, so the certificate is fully written before Python opens
    // it.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }
  // Verifies the certificate with its own public key, which proves it self-signed, then prints
  // four lines: the SHA-256 fingerprint in unpadded URL-safe base64, the curve and hash, the DNS
  // names, and the public key. A failed verification raises before the first print, so the output
  // is empty.
  const std::string script =
      "import sys, base64\n"
      "from cryptography import x509\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "c = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())\n"
      "c.public_key().verify(c.signature, c.tbs_certificate_bytes, ec.ECDSA(c.signature_hash_algorithm))\n"
      "san = c.extensions.get_extension_for_class(x509.SubjectAlternativeName).value\n"
      "print(base64.urlsafe_b64encode(c.fingerprint(hashes.SHA256())).decode().rstrip('='))\n"
      "print(c.public_key().curve.name, c.signature_hash_algorithm.name)\n"
      "print(','.join(san.get_values_for_type(x509.DNSName)))\n"
      "print(c.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint).hex())\n";
  auto script_file = dir / "oracle.py";
  // The temporary stream closes at the end of this statement, so the script is on disk before it
  // is run.
  std::ofstream(script_file) << script;
  std::string cmd = "/usr/bin/python3 " + script_file.string() + " " + file.string();
  std::string out;
  // If the command cannot be started the result stays empty, and the callers notice the missing
  // lines.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p)) out += buf;
    ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  return out;
}

// Splits at newlines without adding an empty last entry: "a\nb\n" and "a\nb" both give "a" and
// "b".
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = s.find('\n', start);
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Two configurations made in a row must each have a key of their own, with the same curve, hash
// and name. The fingerprint must match the one Python computes.
TEST(Tls, PeerCertificatesAreFreshSelfSignedP256ForTervalon) {
  auto a = peer_server_config().value();
  auto b = peer_server_config().value();
  auto la = lines(python_oracle(a->certificate_der()));
  auto lb = lines(python_oracle(b->certificate_der()));
  ASSERT_EQ(la.size(), 4u);
  ASSERT_EQ(lb.size(), 4u);
  EXPECT_EQ(la[0], pinned::fingerprint_text(a->certificate_der()));
  EXPECT_EQ(la[1], "secp256r1 sha256");
  EXPECT_EQ(la[2], "tervalon");
  EXPECT_EQ(lb[2], "tervalon");
  EXPECT_NE(la[3], lb[3]);  // different public keys
}

// Pinning depends on the certificate's digest and not on its name, so the right digest connects,
// another one is refused, and a right digest does not make up for a wrong protocol.
TEST(Tls, PinnedClientAcceptsOnlyTheServerWithThatDigest) {
  // The pinned certificate under an unrelated name.
  auto identity = make_self_signed_certificate("rendezvous.example.org").value();
  auto server_cfg = make_server_config(identity, {std::string(kRendezvousAlpn)}, test_transport()).value();
  // at(0) throws if the oracle printed nothing, so the test cannot go on with an empty key.
  const auto key = lines(python_oracle(server_cfg->certificate_der())).at(0);
  // A SHA-256 digest has 32 bytes, which base64 writes as 44 characters with one "=" at the end;
  // without it 43 remain.
  ASSERT_EQ(key.size(), 43u);
  const auto other_key = lines(python_oracle(peer_server_config().value()->certificate_der())).at(0);

  asio::io_context io;
  auto server = Endpoint::create(bind_loopback(io), server_cfg,
                                 peer_client_config(test_transport()).value()).value();
  auto client = make_endpoint(io, test_transport(), false);
  run_for(io, [&]() -> Task<void> {
    // The spaces and newline around the key check that a pasted key or a line from a file is
    // accepted.
    auto right = pinned::pinned_client_config("  " + key + "\n", test_transport()).value();
    auto ok = co_await client.connect(server.local_endpoint(), std::string(kRendezvousServerName), right);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().to_string());
    // Takes the good connection out of the server's queue before the refused dial is tried.
    auto accepted = co_await server.accept();
    EXPECT_TRUE(accepted.has_value());

    auto wrong = pinned::pinned_client_config(other_key, test_transport()).value();
    auto refused = co_await client.connect(server.local_endpoint(), std::string(kRendezvousServerName), wrong);
    CO_ASSERT(!refused.has_value());
    EXPECT_THAT(refused.error().to_string(),
                HasSubstr("server key does not match (wrong server or server key)"));
    // A peer endpoint (ALPN "tervalon/1") is refused by a rendezvous client even when pinned.
    auto peer_cfg = peer_server_config(test_transport()).value();
    auto peer = Endpoint::create(bind_loopback(io), peer_cfg, peer_client_config().value()).value();
    // This digest is the right one for the peer endpoint, so a wrong pin cannot be the reason for
    // the refusal below.
    auto pinned_to_peer = pinned::pinned_client_config(pinned::fingerprint_text(peer_cfg->certificate_der()),
                                                       test_transport()).value();
    auto mismatch = co_await client.connect(peer.local_endpoint(), "tervalon-server", pinned_to_peer);
    EXPECT_FALSE(mismatch.has_value());
  }());
}

}  // namespace
}  // namespace tervalon::transport::testing
