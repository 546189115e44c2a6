#pragma once

// The PHC string format ("$id$v=19$m=...,t=...,p=...$salt$hash") as Argon2 writes it. The
// stored permanent password is such a string, and the sign-in splits it: the part before the
// hash goes to the controller, the hash bytes stay with the host.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervalon::config::phc {

// One parsed PHC string, without any meaning given to the parameters.
struct PhcString {
  std::string id;                                            // [a-z0-9-]{1,32}
  std::optional<std::uint32_t> version;                      // "v=" segment
  std::vector<std::pair<std::string, std::string>> params;  // in written order
  std::optional<std::string> salt;                           // as written
  std::optional<std::vector<std::uint8_t>> hash;             // decoded
  // The text before the "$" that introduces the hash; the whole text when there is no hash.
  std::string head;
};

// Nothing when the text is not a well-formed PHC string.
std::optional<PhcString> parse(std::string_view text);

// The PHC flavour of base64: standard alphabet, no padding, zero trailing bits.
std::string b64_encode(std::span<const std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text);

enum class Argon2Type { D = 0, I = 1, ID = 2 };  // the numbering of libargon2's argon2_type

// The Argon2 reading of a PHC string: algorithm argon2d/argon2i/argon2id, version 16 or 19
// (19 when absent), m, t, p in that order as decimals, then the optional keyid and data in
// base64, a salt (always present, base64) and an optional hash. Limits on the values are the
// caller's: Argon2 itself refuses what it cannot run.
struct Argon2Phc {
  Argon2Type type = Argon2Type::ID;
  std::uint32_t version = 19;
  std::uint32_t m_cost = 0;  // KiB
  std::uint32_t t_cost = 0;
  std::uint32_t parallelism = 0;
  std::vector<std::uint8_t> keyid;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> salt;
  std::optional<std::vector<std::uint8_t>> hash;
  std::string head;  // as in PhcString
};

std::optional<Argon2Phc> parse_argon2(std::string_view text);

}  // namespace tervalon::config::phc
