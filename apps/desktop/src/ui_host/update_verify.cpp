/*
 * Parses and orders version numbers, and checks minisign signatures against a public key. A key
 * arrives as Base64 of a whole key file and is reduced to an id and an Ed25519 key. Verification
 * then checks the file's layout, the key id, the signature over the data and finally the signature
 * over the trusted comment, which is returned only when all of these pass. Malformed input comes
 * back as an empty optional or an error result.
 */
#include "ui_host/update_verify.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <sodium.h>

#include "tervalon/base/encoding.h"

namespace tervalon::desktop::updates {

namespace {

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts "0" and "10" but not "", "01" or a value above 64 bits, such as 18446744073709551616.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers rely on this to refuse doubled or trailing dots. The pieces are views, valid only as
// long as the text behind them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool identifier_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

// The lines of a small text file, without line ends; a last empty line is dropped.
std::vector<std::string_view> lines(std::string_view text) {
  auto out = split(text, '\n');
  for (auto& l : out)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  // One empty piece is removed, the one after the final line end, so "a\n" is one line while
  // "a\n\n" is still two and fails the callers' line counts.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return encoding::base64_decode(s, encoding::Base64::Standard);
}

constexpr std::string_view untrusted = "untrusted comment: ";
constexpr std::string_view trusted = "trusted comment: ";

}  // namespace

// The build part is cut off first because it may itself contain a hyphen. "1.2.3-rc.1+b-7" loses
// "b-7" after a check of its characters, then splits at the first hyphen into the core "1.2.3" and
// the identifiers "rc" and "1". The build part is not stored, so it plays no role in comparisons.
std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // An all-digit identifier must also pass number, so "rc.01" is refused; the comparison by
      // length depends on this.
      if (!identifier_ok(id) || (numeric(id) && !number(id))) return std::nullopt;
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

// Gives 1.0.0-rc < 1.0.0-rc.1 < 1.0.0: the numbers decide first, then whether there is a
// pre-release, then its identifiers from left to right.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  // A pre-release comes before its release.
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() <=> b.prerelease.empty();
  for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
    const auto &x = a.prerelease[i], &y = b.prerelease[i];
    bool xn = numeric(x), yn = numeric(y);
    // For 9 against 10 the lengths 1 and 2 decide; comparing the text alone would put "10" first.
    if (xn && yn) {
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier sorts before one with letters, so 1.0.0-1 comes before 1.0.0-alpha.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal, the longer list is the later version.
  return a.prerelease.size() <=> b.prerelease.size();
}

Result<PublicKey> parse_public_key_file(std::string_view file) {
  auto l = lines(file);
  if (l.size() != 2 || !l[0].starts_with(untrusted))
    return fail("the update key is not a minisign public key");
  auto raw = base64(l[1]);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the copies
  // from offsets 2 and 10. The exact size check keeps both copies inside the buffer.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("the update key is not a minisign Ed25519 public key");
  PublicKey k;
  std::memcpy(k.id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

// Base64 is undone twice: here for the whole file, then in parse_public_key_file for its second
// line.
Result<PublicKey> parse_public_key(std::string_view base64_file) {
  auto file = base64(base64_file);
  if (!file) return fail("the update key is not Base64");
  return parse_public_key_file(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<std::string> verify_signature(const PublicKey& key, std::span<const std::uint8_t> data,
                                     std::string_view signature_file) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return fail("the signature check is not available");
  auto l = lines(signature_file);
  if (l.size() != 4 || !l[0].starts_with(untrusted) || !l[2].starts_with(trusted))
    return fail("the update's signature is not a minisign signature");
  auto sig = base64(l[1]);
  auto global = base64(l[3]);
  // A signature line holds 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
  // signature. The last line is a bare 64-byte signature.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return fail("the update's signature is not a minisign signature");
  // "ED" means the signature covers a 64-byte BLAKE2b digest of the data, "Ed" the data itself.
  // The key file says "Ed" in both cases, so the choice comes from the signature.
  bool prehashed;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') prehashed = true;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') prehashed = false;
  else return fail("the update's signature uses an unknown algorithm");
  if (!std::equal(key.id.begin(), key.id.end(), sig->begin() + 2))
    return fail("the update is signed with another key");
  const std::uint8_t* s = sig->data() + 10;

  int bad;
  if (prehashed) {
    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(s, digest, sizeof digest, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(s, data.data(), data.size(), key.key.data());
  }
  if (bad) return fail("the update's signature does not match its contents");

  // The trusted comment is signed together with the signature.
  std::string_view comment = l[2].substr(trusted.size());
  // The second signature covers the 64 signature bytes followed by the comment text without its
  // prefix or line end. This ties the comment to this signature, so one taken from another signed
  // file fails.
  std::vector<std::uint8_t> signed_comment(s, s + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()))
    return fail("the update's trusted comment does not match its signature");
  return std::string(comment);
}

}  // namespace tervalon::desktop::updates
