#include "tervalon/base/random.h"

#include <cstdlib>

#include <sodium.h>

namespace tervalon::random {
namespace {

void ensure_init() {
  static const bool ok = [] {
    if (sodium_init() < 0) std::abort();  // no secure randomness: nothing can be trusted
    return true;
  }();
  (void)ok;
}

}  // namespace

void fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;  // an empty span's data() may be null, which libsodium must not get
  ensure_init();
  randombytes_buf(out.data(), out.size());
}

std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  fill(v);
  return v;
}

std::uint64_t u64() {
  std::uint64_t v;
  ensure_init();
  randombytes_buf(&v, sizeof v);
  return v;
}

std::uint32_t uniform(std::uint32_t upper) {
  ensure_init();
  return randombytes_uniform(upper);
}

bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensure_init();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tervalon::random
