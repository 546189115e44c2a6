// SPAKE2, confirmation MACs, PHC handling and Argon2 derivation, checked against the Python
// packages of the same algorithms.
#include <argon2.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "python_oracle.h"
#include "tervalon/base/encoding.h"
#include "tervalon/transport/auth.h"

namespace tervalon::transport::auth {
namespace {

using encoding::as_bytes;
using encoding::hex_encode;
using oracle::run_python;

// Takes two digits at a time, so an odd last digit is dropped ("abc" gives the single byte 0xab)
// and an empty text gives no bytes. Writing the test as i + 1 < size keeps the unsigned arithmetic
// from wrapping on empty input. A pair with no number in it makes std::stoi throw, which fails the
// test.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A newline at the end adds no empty element: "a\nb" and "a\nb\n" both give two entries, so the
// counts checked below hold either way.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Spake2, InteroperatesWithPythonSpake2BothWays) {
  struct Case {
    std::string ours, theirs;
  };
  // Three equal pairs must reach one key; the last pair differs in its final character and must
  // not. Passwords go to Python as hex, so the empty one is just an empty line and the UTF-8 bytes
  // need no quoting.
  for (const auto& c : {Case{"abcd2345", "abcd2345"}, Case{"", ""}, Case{"p\xc3\xa4ss word", "p\xc3\xa4ss word"},
                        Case{"abcd2345", "abcd2346"}}) {
    SCOPED_TRACE(c.ours + " / " + c.theirs);
    // Python begins and keeps its state; we answer; Python finishes with our message.
    auto started = lines(run_python(R"py(
import sys
from spake2 import SPAKE2_Symmetric
pw = bytes.fromhex(sys.stdin.readline().strip())
s = SPAKE2_Symmetric(pw, idSymmetric=b"tervalon-session")
print(s.start().hex())
print(s.serialize().decode())
)py", hex_encode(as_bytes(c.theirs)) + "\n"));
    ASSERT_EQ(started.size(), 2u);
    auto ours = start(as_bytes(c.ours));
    ASSERT_EQ(ours.message().size(), kSpakeMessageSize);
    // 0x53 is the letter S, the side byte of the symmetric variant, in front of a 32-byte point.
    // The two-sided variant uses A and B, which RefusesMalformedMessages feeds in.
    EXPECT_EQ(ours.message()[0], 0x53);
    // Copied out first, because finish is called on an rvalue and the state must not be read
    // afterwards.
    auto our_message = ours.message();
    auto our_key = std::move(ours).finish(unhex(started[0]));
    ASSERT_TRUE(our_key.has_value()) << our_key.error().to_string();

    // This is a second Python process, so its secret scalar comes from the serialized state the
    // first one printed as its second line.
    auto their_key = run_python(R"py(
import sys
from spake2 import SPAKE2_Symmetric
state = sys.stdin.readline().strip().encode()
msg = bytes.fromhex(sys.stdin.readline().strip())
print(SPAKE2_Symmetric.from_serialized(state).finish(msg).hex())
)py", started[1] + "\n" + hex_encode(our_message) + "\n");
    // A wrong password is no error at this stage: both sides finish, only with different keys.
    // Comparing two booleans covers both outcomes, since "abcd2345" against "abcd2346" must give
    // false on each side.
    EXPECT_EQ(hex_encode(*our_key) == their_key, c.ours == c.theirs);
  }
}

TEST(Spake2, SamePasswordAgreesAndEachRunIsFresh) {
  auto a = start(as_bytes("abcd2345"));
  auto b = start(as_bytes("abcd2345"));
  auto c = start(as_bytes("abcd2345"));
  EXPECT_NE(a.message(), c.message());
  // Each finish needs the other side's message, so both are copied before either state is moved
  // from.
  Bytes am = a.message(), bm = b.message();
  auto ka = std::move(a).finish(bm);
  auto kb = std::move(b).finish(am);
  ASSERT_TRUE(ka.has_value() && kb.has_value());
  EXPECT_EQ(*ka, *kb);
}

TEST(Spake2, RefusesMalformedMessages) {
  auto peer = start(as_bytes("pw"));
  const Bytes good = peer.message();
  // Takes the point by value and puts the side byte in front, so a 32-byte point becomes a message
  // of the right length, 33 bytes, and only the point or the side byte can be at fault.
  auto with_point = [](std::uint8_t side, Bytes point) {
    point.insert(point.begin(), side);
    return point;
  };
  Bytes p(good.begin() + 1, good.end());
  // Our own message reflected, and a message that unblinds to the identity (pw*S).
  auto self = start(as_bytes("pw"));
  Bytes reflected = self.message();

  // Points are encoded little-endian, so p = 2^255 - 19 reads ed, thirty times ff, then 7f. Only
  // the first and last bytes differ from the fill.
  Bytes non_canonical(32, 0xff);
  non_canonical[0] = 0xed;
  non_canonical[31] = 0x7f;  // y = p, the non-canonical form of 0
  Bytes order_four(32, 0);   // y = 0: a point of order 4
  Bytes mixed(32);
  // A good point plus one of order 4 is on the curve, canonical and not of small order, so only a
  // check for the prime-order subgroup can refuse it. The result 0 says that libsodium could
  // decode both inputs.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), p.data(), order_four.data()), 0);
  Bytes identity(32, 0);
  identity[0] = 1;
  Bytes off_curve(32, 0);
  off_curve[0] = 2;

  struct Case {
    const char* name;
    Bytes message;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"32 bytes", p},
      {"34 bytes", [&] { Bytes m = good; m.push_back(0); return m; }()},
      {"side A", with_point('A', p)},
      {"side B", with_point('B', p)},
      {"identity", with_point(0x53, identity)},
      {"non-canonical", with_point(0x53, non_canonical)},
      {"small order", with_point(0x53, order_four)},
      {"not of prime order", with_point(0x53, mixed)},
      {"not on the curve", with_point(0x53, off_curve)},
      {"reflection", reflected},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // finish uses the state up, so each row needs a fresh one under the same password.
    auto s = start(as_bytes("pw"));
    // Only the state that produced a message can see it as a reflection; to the fresh state it
    // would be an ordinary message from a peer with the same password. self is moved from here, so
    // the table can hold just one such row.
    if (std::string_view(c.name) == "reflection") {
      auto r = std::move(self).finish(c.message);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "invalid key exchange message");
      continue;
    }
    auto r = std::move(s).finish(c.message);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "invalid key exchange message");
  }
}

TEST(Spake2, IdentityResultIsRefused) {
  // A message of exactly pw*S unblinds to the neutral element, whatever our secret scalar.
  auto pw_s = run_python(R"py(
from spake2.parameters.ed25519 import ParamsEd25519 as P
print(P.S.scalarmult(P.group.password_to_scalar(b"pw")).to_bytes().hex())
)py");
  Bytes message = unhex(pw_s);
  message.insert(message.begin(), 0x53);
  // The receiver takes pw*S off the message and multiplies the rest by its secret. Nothing is left
  // here, so the shared element would be the same in every run.
  auto r = start(as_bytes("pw")).finish(message);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid key exchange message");
  // Under another password the same point is an ordinary message.
  EXPECT_TRUE(start(as_bytes("other")).finish(message).has_value());
}

TEST(Confirmation, RolesAndMacs) {
  EXPECT_EQ(role(kControllerLabel, 1), "controller-1");
  EXPECT_EQ(role(kHostLabel, 2), "host-2");
  // The lengths count characters only: "tervalon-session", which the Python side passes as its
  // identity, has 16, and a terminating zero counted by mistake would make it 17.
  EXPECT_EQ(kSpakeIdentity.size(), 16u);
  EXPECT_EQ(kExporterLabel.size(), 22u);

  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  Bytes exp(32, 0xab);
  // HMAC-SHA256 over the role text then the exporter value, as Python computes it.
  auto want = run_python(R"py(
import hmac, hashlib
print(hmac.new(bytes(range(32)), b"controller-1" + b"\xab" * 32, hashlib.sha256).hexdigest())
)py");
  auto m = mac(key, role(kControllerLabel, 1), exp);
  EXPECT_EQ(hex_encode(m.finish()), want);
  // A second finish and the verify calls after it work on the same object, so neither may use up
  // or change the MAC state.
  auto tag = m.finish();
  EXPECT_TRUE(m.verify(tag));
  Bytes longer(tag.begin(), tag.end());
  // The first 32 bytes are still right, so a comparison that stopped at the MAC's own length would
  // accept this. The 31-byte prefix below tests the opposite mistake.
  longer.push_back(0);
  EXPECT_FALSE(m.verify(longer));
  EXPECT_FALSE(m.verify(std::span(tag).first(31)));
  tag[5] ^= 1;
  EXPECT_FALSE(m.verify(tag));

  // Directions and rounds never share a MAC.
  std::set<std::string> all;
  for (auto label : {kControllerLabel, kHostLabel})
    for (std::uint8_t round : {1, 2}) all.insert(hex_encode(mac(key, role(label, round), exp).finish()));
  // Two labels times two rounds. Had any two inputs given the same MAC, the set would hold fewer
  // than four.
  EXPECT_EQ(all.size(), 4u);
  Bytes other_exp(32, 0xac);
  EXPECT_NE(hex_encode(mac(key, "controller-1", other_exp).finish()), want);
}

TEST(Phc, ParamsAndHash) {
  const std::string stored = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$" +
                             encoding::base64_encode(Bytes(32, 7), encoding::Base64::StandardNoPad);
  // The parameter part is everything before the last "$", salt included, and the hash part is what
  // follows it, decoded from Base64.
  EXPECT_EQ(phc_params(stored), "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0");
  EXPECT_EQ(phc_hash(stored), Bytes(32, 7));
  // Both functions must refuse the whole string: the last entry has a well-formed head, yet its
  // undecodable hash also costs it the parameters.
  for (std::string bad : {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0", "hunter2", "", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$!!"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(phc_params(bad).has_value());
    EXPECT_FALSE(phc_hash(bad).has_value());
  }
}

TEST(Derive, MatchesArgon2AndRefusesBadParameters) {
  const std::string salt = "c29tZXNhbHRzb21lc2FsdA";  // "somesaltsomesalt"
  const std::string hash16 = encoding::base64_encode(Bytes(16, 1), encoding::Base64::StandardNoPad);
  struct Good {
    std::string params;
    const char* type;  // python's Type
    int version, m, t, p, len;
  };
  // With no version given, 19 applies. The output is 32 bytes unless a hash part follows, whose
  // length then counts, as with the 16 bytes of hash16. The last row sits on two limits at once: 8
  // KiB is the least Argon2 takes for one lane, and t=10 is accepted where t=11 is refused below.
  std::vector<Good> good = {
      {"$argon2id$v=19$m=64,t=1,p=1$" + salt, "ID", 19, 64, 1, 1, 32},
      {"$argon2id$m=64,t=2,p=2$" + salt, "ID", 19, 64, 2, 2, 32},
      {"$argon2i$v=19$m=32,t=3,p=1$" + salt, "I", 19, 32, 3, 1, 32},
      {"$argon2d$v=16$m=64,t=1,p=4$" + salt, "D", 16, 64, 1, 4, 32},
      {"$argon2id$v=16$m=128,t=1,p=1$" + salt + "$" + hash16, "ID", 16, 128, 1, 1, 16},
      {"$argon2id$v=19$m=8,t=10,p=1$" + salt, "ID", 19, 8, 10, 1, 32},
  };
  std::string program = R"py(
import sys
from argon2.low_level import hash_secret_raw, Type
for line in sys.stdin:
    pw, salt, t, v, m, tc, p, n = line.split()
    print(hash_secret_raw(bytes.fromhex(pw), b"somesaltsomesalt", time_cost=int(tc), memory_cost=int(m),
                          parallelism=int(p), hash_len=int(n), type=getattr(Type, t), version=int(v)).hex())
)py";
  std::string input;
  // The "x" only fills the salt column, because the script has the salt built in; without it the
  // split into eight names would fail.
  for (auto& g : good)
    input += fmt::format("{} x {} {} {} {} {} {}\n", hex_encode(as_bytes("perm pass")), g.type, g.version, g.m,
                         g.t, g.p, g.len);
  auto want = lines(run_python(program, input));
  // Must stop the test on a mismatch, since want is indexed by the rows of good.
  ASSERT_EQ(want.size(), good.size());
  for (std::size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(good[i].params);
    auto r = derive(as_bytes("perm pass"), good[i].params);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(hex_encode(*r), want[i]);
  }

  const std::string salt65 = encoding::base64_encode(Bytes(65, 3), encoding::Base64::StandardNoPad);
  const std::string salt64 = encoding::base64_encode(Bytes(64, 3), encoding::Base64::StandardNoPad);
  EXPECT_TRUE(derive(as_bytes("x"), "$argon2id$v=19$m=8,t=1,p=1$" + salt64).has_value());
  // Rows stay valid apart from what they test. With p=9, for example, m is 128, above the 72 KiB
  // that nine lanes need, so only the lane count is out of range. Salts may have 64 bytes but not
  // 65.
  for (const std::string& bad : std::vector<std::string>{
           "$argon2id$v=19$m=262145,t=1,p=1$" + salt, "$argon2id$v=19$m=64,t=11,p=1$" + salt,
           "$argon2id$v=19$m=128,t=1,p=9$" + salt, "$argon2id$v=19$m=64,t=1,p=1",
           "$argon2id$v=19$m=64,t=1,p=1$" + salt65, "$argon2id$v=19$m=64,t=1,p=1$c2FsdA=",
           "$argon2id$v=18$m=64,t=1,p=1$" + salt, "$argon2x$v=19$m=64,t=1,p=1$" + salt,
           "$scrypt$ln=15,r=8,p=1$" + salt, "$argon2id$v=19$m=64,t=1,p=1,x=1$" + salt,
           "$argon2id$v=19$m=1,t=1,p=1$" + salt, "$argon2id$v=19$m=64,t=0,p=1$" + salt,
           "$argon2id$v=19$m=64,t=1,p=0$" + salt, std::string(), std::string("not phc")}) {
    SCOPED_TRACE(bad);
    auto r = derive(as_bytes("perm pass"), bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "host sent invalid password parameters");
  }
}

}  // namespace
}  // namespace tervalon::transport::auth
