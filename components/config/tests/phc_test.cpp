/*
 * Checks the reading of PHC hash strings at two levels: parse accepts the general form split by
 * dollar signs, and parse_argon2 applies the rules of Argon2 as well. One stored hash is taken
 * apart field by field, a string without a hash is read as a head alone, and a table records the
 * verdict of both parsers on good and bad forms.
 */
#include "tervalon/config/phc.h"

#include <gtest/gtest.h>

namespace tervalon::config::phc {
namespace {

constexpr const char* kStored =
    "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$"
    "WfGlj9kTAHSRfb6eDXbkgmwWlUH2PdX5SKPQlB7iQWA";

TEST(Phc, SplitsAStoredHashIntoHeadAndHashBytes) {
  auto p = parse(kStored);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "argon2id");
  EXPECT_EQ(p->version, 19u);
  ASSERT_EQ(p->params.size(), 3u);
  EXPECT_EQ(p->params[0], (std::pair<std::string, std::string>{"m", "19456"}));
  // The general parser leaves the salt as text, while parse_argon2 decodes it to bytes. The hash
  // is decoded by both.
  EXPECT_EQ(p->salt, "c29tZXNhbHRzb21lc2FsdA");
  ASSERT_TRUE(p->hash);
  EXPECT_EQ(p->hash->size(), 32u);
  // The head is the input up to the dollar sign before the hash, which is itself left out.
  EXPECT_EQ(p->head, "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA");

  auto a = parse_argon2(kStored);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, Argon2Type::ID);
  EXPECT_EQ(a->version, 19u);
  EXPECT_EQ(a->m_cost, 19456u);
  EXPECT_EQ(a->t_cost, 2u);
  EXPECT_EQ(a->parallelism, 1u);
  EXPECT_EQ(std::string(a->salt.begin(), a->salt.end()), "somesaltsomesalt");
  EXPECT_EQ(a->hash, p->hash);
  EXPECT_EQ(a->head, p->head);
}

TEST(Phc, HeadWithoutHashIsTheWholeText) {
  const char* head = "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA";
  auto a = parse_argon2(head);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->hash);
  EXPECT_EQ(a->head, head);
}

TEST(Phc, ReadsArgon2Forms) {
  // In the stray-bits row, six characters carry 36 bits for four bytes, so the last four must be
  // zero: "A" is 0 but "B" is 1.
  struct Case {
    const char* text;
    // Parameter values stay text at this level, so "064" and 4294967296, which is 2^32, pass here
    // and fail only as Argon2 numbers. No row is valid Argon2 without being well formed.
    bool generic;  // a well-formed PHC string
    bool argon2;   // and a valid Argon2 one
  } cases[] = {
      {"$argon2i$v=16$m=64,t=1,p=1$c2FsdHNhbHQ", true, true},
      {"$argon2d$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaA", true, true},  // version absent: 19
      {"$argon2id$v=19$m=64,t=1,p=1,keyid=a2V5,data=ZGF0YQ$c2FsdHNhbHQ", true, true},
      {"$argon2id$v=19$m=64,t=1,p=1,data=ZGF0YQ$c2FsdHNhbHQ", true, true},
      {"$argon2id$v=18$m=64,t=1,p=1$c2FsdHNhbHQ", true, false},       // version
      {"$argon2x$v=19$m=64,t=1,p=1$c2FsdHNhbHQ", true, false},        // algorithm
      {"$scrypt$ln=15,r=8,p=1$c2FsdA$aGFzaA", true, false},
      {"$argon2id$v=19$t=1,m=64,p=1$c2FsdHNhbHQ", true, false},       // order
      {"$argon2id$v=19$m=64,t=1$c2FsdHNhbHQ", true, false},           // p missing
      {"$argon2id$v=19$m=64,t=1,p=1,x=1$c2FsdHNhbHQ", true, false},   // unknown name
      {"$argon2id$v=19$m=064,t=1,p=1$c2FsdHNhbHQ", true, false},      // leading zero
      {"$argon2id$v=19$m=4294967296,t=1,p=1$c2FsdA", true, false},    // beyond 32 bits
      {"$argon2id$v=19$m=64,t=1,p=1", true, false},                   // salt missing
      {"$argon2id$v=19$m=64,t=1,p=1$c2F.dA", true, false},            // salt not base64
      {"$argon2id$v=19$m=64,t=1,p=1$c2FsdA$aGFzaA=", false, false},   // padded hash
      {"$argon2id$v=19$m=64,t=1,p=1$c2FsdA$aGFzaB", false, false},    // stray bits
      {"$argon2id$v=19$m=64,t=1,p=1$c2FsdA$aGFzaA$x", false, false},  // extra field
      {"$argon2id$v=19$m=64,m=1,p=1$c2FsdA", false, false},           // duplicate name
      {"$argon2id$v=19$m=,t=1,p=1$c2FsdA", false, false},             // empty value
      {"$argon2id$v=19$m=64,t=1,p=1$$aGFzaA", false, false},          // empty salt
      {"$argon2id$v=x$m=64,t=1,p=1$c2FsdA", false, false},
      {"$Argon2id$v=19$m=64,t=1,p=1$c2FsdA", false, false},
      {"argon2id$v=19$m=64,t=1,p=1$c2FsdA", false, false},
      {"$", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // Each row goes through both parsers, which shows at which level a text is refused.
    EXPECT_EQ(parse(c.text).has_value(), c.generic) << c.text;
    EXPECT_EQ(parse_argon2(c.text).has_value(), c.argon2) << c.text;
  }
}

}  // namespace
}  // namespace tervalon::config::phc
