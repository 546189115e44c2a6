/*
 * Does the cryptography of the password sign-in. A symmetric SPAKE2 exchange over Ed25519 gives
 * both ends the same 32-byte key when they begin with the same password and identity, and an HMAC
 * tag under that key then shows that they did. start() builds the state and the message for the
 * peer, and finish() consumes that state with the peer's message to make the key. The tag also
 * covers a role text and a value exported from the TLS connection, which ties it to one side, one
 * round and one connection. The PHC helpers and derive() supply the Argon2 hash that can stand in
 * for the password.
 */
#include "tervalon/transport/auth.h"

#include <algorithm>
#include <cstring>

#include <argon2.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/sha2.h>
#include <sodium.h>

#include "tervalon/base/encoding.h"
#include "tervalon/base/random.h"
#include "tervalon/config/phc.h"

namespace tervalon::transport::auth {
namespace {

using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;
using Scalar = std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES>;

// The blinding element S of the symmetric formulation: python-spake2's
// Ed25519Group.arbitrary_element(b"symmetric") (HKDF-SHA256 of the seed, the first curve point
// at or above that y, multiplied by the cofactor).
constexpr Point kBlindingS = {0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22,
                              0xef, 0x43, 0x1c, 0xd8, 0xf5, 0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d,
                              0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};

// The encoding of the neutral element.
constexpr Point kIdentity = {1};

// Spake2::finish gives this one text for each of its rejections, so the error does not tell which
// check failed.
Error invalid_message() { return Error("invalid key exchange message"); }

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  std::array<std::uint8_t, 32> out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

// The password scalar: HKDF-SHA256 (empty salt, info "SPAKE2 pw") to 48 bytes, read big-endian
// and reduced modulo the group order.
Scalar password_scalar(std::span<const std::uint8_t> password) {
  // This is HKDF in its two steps: extract condenses the password into prk, then the same context
  // is keyed again with prk to expand it. The order matters because expand must run under prk and
  // not under the salt.
  hmac_sha256_ctx ctx;
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> prk;
  hmac_sha256_set_key(&ctx, 0, reinterpret_cast<const std::uint8_t*>(""));
  hkdf_extract(&ctx, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
               reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
               password.size(), password.data(), prk.data());
  hmac_sha256_set_key(&ctx, prk.size(), prk.data());
  static constexpr std::string_view kInfo = "SPAKE2 pw";
  std::array<std::uint8_t, 48> wide;
  hkdf_expand(&ctx, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
              reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
              kInfo.size(), reinterpret_cast<const std::uint8_t*>(kInfo.data()), wide.size(),
              wide.data());
  // The reduction takes a 64-byte little-endian number, while the 48 bytes are read as big-endian.
  // The loop therefore reverses them: wide[47] lands in le[0] and wide[0] in le[47], and le[48] to
  // le[63] stay zero from the initialiser.
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> le{};
  for (std::size_t i = 0; i < wide.size(); ++i) le[i] = wide[wide.size() - 1 - i];
  Scalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), le.data());
  // These buffers and the keyed context all derive from the password. sodium_memzero is used
  // because a plain memset on memory that is not read again may be optimised away.
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(wide.data(), wide.size());
  sodium_memzero(le.data(), le.size());
  sodium_memzero(&ctx, sizeof ctx);
  return out;
}

bool is_zero(std::span<const std::uint8_t> s) { return sodium_is_zero(s.data(), s.size()) == 1; }

}  // namespace

// Delegates to the move assignment, so the wiping of the source is written in one place.
Spake2::Spake2(Spake2&& o) noexcept { *this = std::move(o); }
Spake2& Spake2::operator=(Spake2&& o) noexcept {
  scalar_ = o.scalar_;
  pw_point_ = o.pw_point_;
  pw_hash_ = o.pw_hash_;
  id_hash_ = o.id_hash_;
  message_ = std::move(o.message_);
  // A move of an array is a copy, so without this the secret scalar and the password hash would
  // stay behind in the source.
  sodium_memzero(o.scalar_.data(), o.scalar_.size());
  sodium_memzero(o.pw_hash_.data(), o.pw_hash_.size());
  return *this;
}
Spake2::~Spake2() {
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(pw_point_.data(), pw_point_.size());
  sodium_memzero(pw_hash_.data(), pw_hash_.size());
}

// Builds our half of the exchange: a random scalar x and the element x*B + pw*S, where B is the
// Ed25519 base point. The message is one side byte followed by the 32-byte element. Only the
// scalar, the password point and the two hashes are kept for finish(); the password itself is not.
Spake2 Spake2::begin(std::span<const std::uint8_t> password, std::string_view identity) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  Spake2 s;
  auto pw = password_scalar(password);
  // libsodium reports failure when the result of a multiplication is the neutral element, which a
  // zero scalar gives. That case is set by hand, so that it is not mistaken for a bad blinding
  // element.
  if (is_zero(pw)) {
    s.pw_point_ = kIdentity;
  } else if (crypto_scalarmult_ed25519_noclamp(s.pw_point_.data(), pw.data(), kBlindingS.data()) != 0) {
    throw std::logic_error("SPAKE2 blinding element is not a group element");
  }
  sodium_memzero(pw.data(), pw.size());
  s.pw_hash_ = sha256(password);
  s.id_hash_ = sha256(encoding::as_bytes(identity));
  Point xb;
  // A zero scalar would make the multiplication fail, so a new one is drawn until it succeeds.
  do {
    crypto_core_ed25519_scalar_random(s.scalar_.data());
  } while (crypto_scalarmult_ed25519_base_noclamp(xb.data(), s.scalar_.data()) != 0);
  Point elem;
  if (crypto_core_ed25519_add(elem.data(), xb.data(), s.pw_point_.data()) != 0)
    throw std::logic_error("SPAKE2 point addition failed");
  s.message_.reserve(kSpakeMessageSize);
  s.message_.push_back(kSymmetricSide);
  s.message_.insert(s.message_.end(), elem.begin(), elem.end());
  return s;
}

// Can only be called on an rvalue, so the caller has to write std::move and shows that the state
// is used up. A different password does not fail here: it gives a different key, which comes to
// light when the tags are compared.
Result<Key> Spake2::finish(std::span<const std::uint8_t> inbound) && {
  // The size is tested first, so an empty message never reaches inbound[0].
  if (inbound.size() != kSpakeMessageSize || inbound[0] != kSymmetricSide) return fail(invalid_message());
  auto theirs = inbound.subspan(1);
  auto ours = std::span<const std::uint8_t>(message_).subspan(1);
  // Canonical, on the curve, in the prime-order subgroup and not of small order.
  if (crypto_core_ed25519_is_valid_point(theirs.data()) != 1) return fail(invalid_message());
  // An echo of our own element is refused, since it shows no work by the peer.
  if (std::equal(theirs.begin(), theirs.end(), ours.begin())) return fail(invalid_message());
  Point unblinded;
  // With the same password, y*B + pw*S minus pw*S leaves y*B, and multiplying by our x gives
  // x*y*B. The peer reaches the same point from its side.
  if (crypto_core_ed25519_sub(unblinded.data(), theirs.data(), pw_point_.data()) != 0)
    return fail(invalid_message());
  Point k;
  // Fails for a small-order input (their message was pw*S) and for an identity result.
  if (crypto_scalarmult_ed25519_noclamp(k.data(), scalar_.data(), unblinded.data()) != 0)
    return fail(invalid_message());

  // Neither side has a fixed place in the symmetric form, so the elements are hashed in byte
  // order. If ours begins with 0x10 and theirs with 0x20, both ends put ours first and get the
  // same digest.
  bool ours_first = std::lexicographical_compare(ours.begin(), ours.end(), theirs.begin(), theirs.end());
  Bytes transcript;
  // Room for five 32-byte parts, 160 bytes, is taken up front. The buffer therefore does not
  // regrow and leave copies that the wipe below would miss.
  transcript.reserve(32 * 5);
  transcript.insert(transcript.end(), pw_hash_.begin(), pw_hash_.end());
  transcript.insert(transcript.end(), id_hash_.begin(), id_hash_.end());
  auto first = ours_first ? ours : theirs;
  auto second = ours_first ? theirs : ours;
  transcript.insert(transcript.end(), first.begin(), first.end());
  transcript.insert(transcript.end(), second.begin(), second.end());
  transcript.insert(transcript.end(), k.begin(), k.end());
  Key key = sha256(transcript);
  sodium_memzero(transcript.data(), transcript.size());
  sodium_memzero(k.data(), k.size());
  return key;
}

Spake2 start(std::span<const std::uint8_t> password) { return Spake2::begin(password, kSpakeIdentity); }

Result<Bytes> exporter(const Connection& connection) {
  auto v = connection.export_keying_material(kExporterLabel, {}, kExporterSize);
  if (!v || v->size() != kExporterSize) return fail("TLS exporter unavailable");
  return std::move(*v);
}

// fmt prints an 8-bit unsigned integer as a number, so round 2 gives a text ending in "-2". The
// round in the text keeps a tag of one round from passing in the other.
std::string role(std::string_view label, std::uint8_t round) { return fmt::format("{}-{}", label, round); }

// Computes the whole tag at once, over the role text followed directly by the exporter value;
// finish() and verify() only read the stored result. Both sides must pass identical bytes in this
// order.
Mac::Mac(std::span<const std::uint8_t> key, std::string_view role_text,
         std::span<const std::uint8_t> exporter_value) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  hmac_sha256_update(&ctx, role_text.size(), reinterpret_cast<const std::uint8_t*>(role_text.data()));
  hmac_sha256_update(&ctx, exporter_value.size(), exporter_value.data());
  hmac_sha256_digest(&ctx, value_.size(), value_.data());
  sodium_memzero(&ctx, sizeof ctx);
}

std::array<std::uint8_t, kMacSize> Mac::finish() const { return value_; }

bool Mac::verify(std::span<const std::uint8_t> received) const {
  // The received tag comes from the peer and can have any length, so this is settled before the
  // bytes are compared.
  if (received.size() != kMacSize) return false;
  return random::equal_ct(received, value_);
}

Mac mac(std::span<const std::uint8_t> key, std::string_view role_text,
        std::span<const std::uint8_t> exporter_value) {
  return Mac(key, role_text, exporter_value);
}

// Gives the part of a stored hash string that the host sends to the controller in AuthRetry. A
// string that does not parse, or has no hash, gives nothing.
std::optional<std::string> phc_params(std::string_view phc) {
  auto p = config::phc::parse(phc);
  if (!p || !p->hash) return std::nullopt;
  return p->head;
}

// The counterpart of phc_params: the hash bytes, which the host uses as its password in round two.
std::optional<Bytes> phc_hash(std::string_view phc) {
  auto p = config::phc::parse(phc);
  if (!p || !p->hash) return std::nullopt;
  return std::move(*p->hash);
}

// Recomputes the Argon2 hash on the controller from the typed password and the host's parameters.
// The parameters come from the peer, so each cost is capped before Argon2 allocates memory or
// starts work.
Result<Bytes> derive(std::span<const std::uint8_t> password, std::string_view params) {
  auto bad = [] { return fail("host sent invalid password parameters"); };
  auto p = config::phc::parse_argon2(params);
  if (!p) return bad();
  if (p->m_cost > kMaxArgonMemoryKib || p->t_cost > kMaxArgonIterations || p->parallelism > kMaxArgonLanes)
    return bad();
  if (p->salt.empty() || p->salt.size() > kMaxSaltSize) return bad();
  // Argon2's own bounds on the identifier and associated data of its PHC form.
  if (p->keyid.size() > 8 || p->data.size() > 32) return bad();
  // Parameters without a hash ask for 32 bytes. One with a hash sets the length by its size, from
  // Argon2's minimum up to 1024.
  std::size_t out_len = p->hash ? p->hash->size() : 32;
  if (out_len < ARGON2_MIN_OUTLEN || out_len > 1024) return bad();

  Bytes out(out_len);
  Bytes pwd(password.begin(), password.end());  // argon2_ctx may clear its input
  // Zeroed members leave the optional secret unset and select Argon2's own allocator.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = pwd.empty() ? nullptr : pwd.data();
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = p->salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(p->salt.size());
  ctx.ad = p->data.empty() ? nullptr : p->data.data();
  ctx.adlen = static_cast<std::uint32_t>(p->data.size());
  ctx.t_cost = p->t_cost;
  ctx.m_cost = p->m_cost;
  ctx.lanes = p->parallelism;
  ctx.threads = p->parallelism;
  ctx.version = p->version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, static_cast<argon2_type>(p->type));
  sodium_memzero(pwd.data(), pwd.size());
  // Also catches what the checks above let through, such as a salt of 1 to 7 bytes, which Argon2
  // refuses as too short.
  if (rc != ARGON2_OK) return bad();
  return out;
}

}  // namespace tervalon::transport::auth
