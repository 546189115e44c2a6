#pragma once

// Wake-on-LAN: this device's network-card addresses for its Hello, and the magic packet that
// wakes a partner sleeping on the same local network.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"

namespace tervalon::transport::wol {

using Mac = std::array<std::uint8_t, 6>;
inline constexpr std::size_t kMaxMacAddresses = 4;
inline constexpr std::size_t kMagicPacketSize = 102;
inline constexpr std::uint16_t kPorts[] = {9, 7};
inline constexpr int kRepeats = 3;

inline constexpr std::string_view kNoAddressError =
    "No network card address known for this computer";
inline constexpr std::string_view kSendError = "Couldn't send the wake-up packet on this network";

// Up to four MAC texts of this machine: the primary interface's first, then every interface in
// the system's order. Failed system queries only shorten the list.
std::vector<std::string> mac_addresses();
// The filtering of mac_addresses over given candidates: no all-zero or locally administered
// address, no repeats, at most four.
std::vector<std::string> select_mac_addresses(std::span<const Mac> candidates);

// Twelve hexadecimal digits with ":", "-", "." or blanks anywhere between them.
std::optional<Mac> parse_mac(std::string_view text);
// Lower-case, ":"-separated.
std::string format_mac(const Mac& mac);

std::array<std::uint8_t, kMagicPacketSize> magic_packet(const Mac& mac);

// 255.255.255.255, then each LAN address with its last octet set to 255.
std::vector<asio::ip::address_v4> broadcast_targets(std::span<const asio::ip::address_v4> lan);

// Where the datagrams go out; tests hand in their own.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // False when the system refused the datagram.
  virtual bool send_to(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& to) = 0;
};

// A UDP socket on 0.0.0.0 with a port the system picks, allowed to broadcast.
Result<std::unique_ptr<DatagramSender>> open_broadcast_sender();

// The IPv4 address this machine uses towards the outside (none on a loopback-only machine).
std::vector<asio::ip::address_v4> lan_ipv4_addresses();

struct WakeEnvironment {
  std::function<Result<std::unique_ptr<DatagramSender>>()> open_sender = open_broadcast_sender;
  std::function<std::vector<asio::ip::address_v4>()> lan_addresses = lan_ipv4_addresses;
};

// Broadcasts the magic packet of every valid MAC text, three times to port 9 and three times
// to port 7 of every target. Succeeds when any datagram left.
Status wake(std::span<const std::string> macs, const WakeEnvironment& env = {});

}  // namespace tervalon::transport::wol
