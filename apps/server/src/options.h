#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tervalon/base/error.h"

namespace tervalon::server {

inline constexpr std::uint16_t kDefaultPort = 21116;

// Which of a device's addresses the server passes on as direct candidates.
enum class Candidates {
  All,       // public address as seen by the server and the device's own LAN addresses
  Loopback,  // only loopback addresses (a test bench on one machine)
  None,      // none: every connection goes through the relay
};

struct Options {
  boost::asio::ip::udp::endpoint listen{boost::asio::ip::address_v4::any(), kDefaultPort};
  std::filesystem::path state_dir;
  bool relay = true;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> relay_ports;
  Candidates candidates = Candidates::All;
  // Per source address (per /64 for IPv6).
  std::size_t max_connections_per_address = 100;
  std::size_t new_ids_per_hour = 20;
  std::size_t max_handshakes_per_address = 8;
  // Per target device: announcements of others' lookups, at once and then per second.
  std::size_t announcement_burst = 10;
  double announcements_per_second = 1.0;
  // Relay sessions open at once per asking address and per asking device; bytes per second one
  // session forwards (0: no cap).
  std::size_t relay_sessions_per_address = 64;
  std::size_t relay_sessions_per_device = 16;
  std::uint64_t relay_bytes_per_second = 4'000'000;
  // QUIC event loops; 0: one per core.
  std::size_t threads = 0;
  bool print_key = false;
  bool help = false;
};

// Parses the command line (without the program name). The state folder defaults to
// files::default_state_dir().
Result<Options> parse_options(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace tervalon::server
