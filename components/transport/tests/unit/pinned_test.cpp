/*
 * Checks the text form of a server key and the certificate check built on it. A key is 32 bytes
 * written as 43 characters of unpadded URL-safe base64, and one fixed sample feeds both the
 * accepting and the refusing cases. The verifier test goes the whole way round: certificate bytes
 * become fingerprint text, the text is parsed back into a key, and the key is compared with
 * certificates.
 */
#include "tervalon/transport/pinned.h"

#include <gtest/gtest.h>

#include "tervalon/base/encoding.h"

namespace tervalon::transport::pinned {
namespace {

Fingerprint sample() {
  Fingerprint f{};
  // The cast wraps past 255, so the bytes run f0, f7, fe, 05 and so on. The first three encode as
  // "8Pf+" in the standard alphabet and "8Pf-" in the URL-safe one, which the refusal cases rely
  // on.
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(0xf0 + i * 7);
  return f;
}

std::string url(const Fingerprint& f) {
  return encoding::base64_encode(f, encoding::Base64::UrlSafeNoPad);
}

TEST(Pinned, ParsesTheCanonicalTextWithBlanksAround) {
  const auto f = sample();
  const auto text = url(f);
  ASSERT_EQ(text.size(), 43u);
  EXPECT_EQ(parse_fingerprint(text).value(), f);
  EXPECT_EQ(parse_fingerprint("  " + text + "\n").value(), f);
  EXPECT_EQ(parse_fingerprint("\t" + text + " \r\n").value(), f);
}

TEST(Pinned, RefusesEveryOtherForm) {
  const auto f = sample();
  const auto text = url(f);
  auto standard = encoding::base64_encode(f, encoding::Base64::Standard);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);  // the sample has both alphabets' differences
  std::string non_canonical = text;
  // The last character carries 2 unused low bits for 32 bytes; flip one of them.
  {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    auto pos = alphabet.find(non_canonical.back());
    // 43 characters carry 258 bits for 256 bits of key. The alphabet is in value order, so
    // flipping bit 0 of the position alters only an unused bit, and a lenient decoder would still
    // give the same key.
    non_canonical.back() = alphabet[pos ^ 1];
  }
  Fingerprint short_one{};
  const std::vector<std::string> bad = {
      text + "=",                  // padded
      standard,                    // standard alphabet with padding
      standard.substr(0, 43),      // standard alphabet
      text.substr(0, 42),          // too short
      non_canonical,               // non-zero unused bits
      "",                          // empty
      "   ",                       // blank
      text.substr(0, 20) + " " + text.substr(20),  // blank inside
      encoding::base64_encode(std::span(short_one).first(31), encoding::Base64::UrlSafeNoPad),
      text + "AAAA",               // too long
  };
  // Each refusal gives the same message, whatever is wrong with the text.
  for (const auto& b : bad) {
    auto r = parse_fingerprint(b);
    ASSERT_FALSE(r.has_value()) << b;
    EXPECT_EQ(r.error().to_string(), "invalid server key") << b;
  }
  auto cfg = pinned_client_config("not a key");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().to_string(), "invalid server key");
}

TEST(Pinned, VerifierComparesTheDigestOfTheCertificate) {
  const std::vector<std::uint8_t> der = {0x30, 0x03, 0x02, 0x01, 0x05};
  auto key = parse_fingerprint(fingerprint_text(der)).value();
  Pinned right(key);
  EXPECT_TRUE(right.verify_server_cert(der).has_value());
  auto other = der;
  // A single changed bit in the last byte is enough for the verifier to refuse the certificate.
  other.back() ^= 1;
  auto refused = right.verify_server_cert(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "server key does not match (wrong server or server key)");
}

}  // namespace
}  // namespace tervalon::transport::pinned
