#include "tervalon/protocol/rendezvous.h"

#include <limits>

namespace tervalon::protocol::rendezvous {

std::optional<std::uint16_t> relay_udp_port(std::uint32_t relay_port) {
  if (relay_port == 0 || relay_port > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(relay_port);
}

}  // namespace tervalon::protocol::rendezvous
