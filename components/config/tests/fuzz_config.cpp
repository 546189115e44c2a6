// Feeds outside text to the parsers of this component: PHC strings arrive from peers, the
// configuration file and two-factor secrets and codes from users.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tervalon/base/base32.h"
#include "tervalon/config/config.h"
#include "tervalon/config/phc.h"
#include "tervalon/config/totp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace tervalon;
  switch (data[0] % 4) {
    case 0: {
      auto p = config::phc::parse_argon2(text);
      if (p && p->hash && text.substr(0, p->head.size()) != p->head) __builtin_trap();
      break;
    }
    case 1: {
      auto c = config::from_toml(text);
      if (c) {
        // Whatever loads must write back to text that loads to the same record.
        auto written = config::to_toml(*c);
        if (written) {
          auto again = config::from_toml(*written);
          if (!again || !(*again == *c)) __builtin_trap();
        }
        (void)c->public_key();
      }
      break;
    }
    case 2: {
      auto split = text.find('\n');
      (void)config::totp::verify(text.substr(0, split),
                                 split == std::string_view::npos ? "" : text.substr(split + 1),
                                 1'700'000'000);
      break;
    }
    case 3: {
      auto bytes = encoding::base32_decode(text);
      if (bytes && encoding::base32_encode(*bytes) != text.substr(0, text.find('=')))
        __builtin_trap();
      (void)config::is_valid_device_id(text);
      (void)config::format_device_id(text);
      break;
    }
  }
  return 0;
}
