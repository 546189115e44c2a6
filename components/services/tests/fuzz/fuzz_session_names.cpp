// Received names and folders must always become one safe path component each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tervalon/base/text.h"
#include "tervalon/services/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = tervalon::session::files::sanitize_name(in);
  if (out.empty() || out == "." || out == ".." || out.front() == '.') std::abort();
  if (out.find('/') != std::string::npos || out.find('\\') != std::string::npos) std::abort();
  if (out.find('\0') != std::string::npos) std::abort();
  if (out.size() > tervalon::session::files::kMaxNameBytes) std::abort();
  // Valid UTF-8: lossy decoding changes nothing.
  if (tervalon::text::lossy_utf8(out) != out) std::abort();
  return 0;
}
