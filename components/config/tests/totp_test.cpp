/*
 * Checks the one-time-code functions against published vectors and against each other. Codes are
 * made with code_at for a chosen 30-second step and handed to verify with a time in seconds, which
 * must give back the step that matched. Other cases cover how secrets and typed codes are
 * normalised or refused, the shape of generated secrets, the enrolment URI and the clock.
 */
#include "tervalon/config/totp.h"

#include <gtest/gtest.h>

#include "tervalon/base/base32.h"

namespace tervalon::config::totp {
namespace {

// "12345678901234567890", the SHA1 key of RFC 6238 appendix B.
constexpr const char* kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(Totp, Rfc6238Sha1Vectors) {
  struct Case {
    std::uint64_t time;
    const char* value;
  } cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& c : cases) {
    // The vectors have eight digits and the codes six. Truncation is a decimal remainder, so
    // dropping the first two digits gives the expected code: at time 59, step 1, "94287082"
    // becomes "287082".
    EXPECT_EQ(code_at(kRfcSecret, c.time / 30), std::string(c.value).substr(2)) << c.time;
    EXPECT_EQ(verify(kRfcSecret, std::string(c.value).substr(2), c.time), c.time / 30);
  }
}

TEST(Totp, SecretFormsDecodeAlike) {
  const auto plain = code_at(kRfcSecret, 1234);
  ASSERT_TRUE(plain);
  struct Case {
    const char* secret;
    bool same;
  } cases[] = {
      {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", true},
      {"GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ", true},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====", true},
      {"\tGEZDGNBV\nGY3TQOJQ\u00a0GEZDGNBV\u3000GY3TQOJQ\u2003", true},
      {"GeZdGnBvGy3tQoJq=GEZDGNBVGY3TQOJQ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(code_at(c.secret, 1234), plain) << c.secret;

  // Refused here: characters outside the alphabet (1, 8, hyphen, é), a byte that is not valid
  // UTF-8, and input that yields no whole byte. A lone "A" carries only 5 bits.
  for (const char* bad : {"GEZDGNBVGY3TQOJ1", "GEZDGNBVGY3TQOJ8", "GEZD-GNBV", "GEZDé",
                          "GEZD\xff", "", "   ", "A", "===="}) {
    EXPECT_FALSE(code_at(bad, 1234)) << bad;
    EXPECT_FALSE(verify(bad, "000000", 1234 * 30)) << bad;
  }
  // Two characters give one byte, the shortest key there is.
  EXPECT_TRUE(code_at("AE", 0));
}

TEST(Totp, VerifyWindowAndTypedForms) {
  const std::uint64_t now = 1'700'000'015;  // inside step 56666667
  const std::uint64_t step = now / 30;
  for (std::int64_t delta : {-1, 0, 1}) {
    // A delta of -1 converts to unsigned and wraps, so the sum is still step - 1.
    auto code = code_at(kRfcSecret, step + delta);
    ASSERT_TRUE(code);
    EXPECT_EQ(verify(kRfcSecret, *code, now), step + delta) << delta;
  }
  for (std::int64_t delta : {-2, 2}) {
    auto code = code_at(kRfcSecret, step + delta);
    ASSERT_TRUE(code);
    EXPECT_FALSE(verify(kRfcSecret, *code, now)) << delta;
  }

  // The dereference is covered by the loop above, whose ASSERT_TRUE at delta 0 ends the test if
  // this step has no code.
  const std::string code = *code_at(kRfcSecret, step);
  const std::string spaced = code.substr(0, 3) + " " + code.substr(3);
  EXPECT_EQ(verify(kRfcSecret, spaced, now), step);
  EXPECT_EQ(verify(kRfcSecret, " " + code.substr(0, 1) + "\u00a0" + code.substr(1) + "\n", now),
            step);
  EXPECT_FALSE(verify(kRfcSecret, code.substr(0, 5), now));
  EXPECT_FALSE(verify(kRfcSecret, code + "0", now));
  EXPECT_FALSE(verify(kRfcSecret, code.substr(0, 3) + "-" + code.substr(3), now));
  EXPECT_FALSE(verify(kRfcSecret, code.substr(0, 5) + "\u0660", now));  // Arabic-Indic zero
  EXPECT_FALSE(verify(kRfcSecret, "", now));
}

// Times 0 and 29 both fall in step 0, which has no predecessor; the window must not wrap below
// zero.
TEST(Totp, StepZeroTriesZeroTwiceAndOne) {
  const auto c0 = code_at(kRfcSecret, 0), c1 = code_at(kRfcSecret, 1), c2 = code_at(kRfcSecret, 2);
  ASSERT_TRUE(c0 && c1 && c2);
  for (std::uint64_t t : {0u, 29u}) {
    EXPECT_EQ(verify(kRfcSecret, *c0, t), 0u);
    EXPECT_EQ(verify(kRfcSecret, *c1, t), 1u);
    EXPECT_FALSE(verify(kRfcSecret, *c2, t));
  }
  // 30 / 30 is step 1, so step 2 is now the next one and is accepted.
  EXPECT_EQ(verify(kRfcSecret, *c2, 30), 2u);
}

TEST(Totp, GeneratedSecretsAreUnpaddedBase32Of20Bytes) {
  std::string previous;
  for (int i = 0; i < 100; ++i) {
    auto s = generate_secret();
    // 20 bytes are 160 bits, and at 5 bits a character that fills exactly 32 characters, leaving
    // nothing to pad.
    ASSERT_EQ(s.size(), 32u);
    ASSERT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << s;
    auto bytes = encoding::base32_decode(s);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 20u);
    EXPECT_NE(s, previous);
    EXPECT_TRUE(code_at(s, 1));
    previous = s;
  }
}

TEST(Totp, ProvisioningUri) {
  EXPECT_EQ(otpauth_uri("JBFHX9CSUMMI2IFV", "123 456 789"),
            "otpauth://totp/Tervalon:123%20456%20789?secret=JBFHX9CSUMMI2IFV&issuer=Tervalon"
            "&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(otpauth_uri("S", "a:b-c.d_e~f"),
            "otpauth://totp/Tervalon:a:b-c.d_e~f?secret=S&issuer=Tervalon&algorithm=SHA1"
            "&digits=6&period=30");
  // Escaping works on UTF-8 bytes, so é becomes two escapes, %C3%A9.
  EXPECT_EQ(otpauth_uri("S", "é/@?&"),
            "otpauth://totp/Tervalon:%C3%A9%2F%40%3F%26?secret=S&issuer=Tervalon&algorithm=SHA1"
            "&digits=6&period=30");
}

TEST(Totp, NowIsTheSystemClock) {
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const auto now = now_secs();
  EXPECT_GE(now, before);
  // The two seconds of slack allow for a slow run between the two clock reads.
  EXPECT_LE(now, before + 2);
}

}  // namespace
}  // namespace tervalon::config::totp
