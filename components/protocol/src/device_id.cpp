/*
 * Keeps only the ASCII digits of a text and groups them from the left: "12-34567" becomes "123 456
 * 7".
 */
#include "tervalon/protocol/device_id.h"

namespace tervalon::protocol {

std::string format_device_id(std::string_view text) {
  std::string out;
  std::size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    if (digits > 0 && digits % 3 == 0) out.push_back(' ');
    out.push_back(c);
    ++digits;
  }
  return out;
}

}  // namespace tervalon::protocol
