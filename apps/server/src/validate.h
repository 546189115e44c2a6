#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "tervalon/base/text.h"

// Checks on what clients send, applied before anything is stored or passed on.
namespace tervalon::server {

inline constexpr std::size_t kDeviceKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kMaxDeviceName = 255;   // bytes of UTF-8
inline constexpr std::size_t kMaxLanAddrs = 8;
inline constexpr std::size_t kMaxAddressText = 64;
inline constexpr std::size_t kMaxPresenceIds = 1000;
inline constexpr std::size_t kMaxQueriedIdText = 32;
// Largest rendezvous record accepted: a presence query of kMaxPresenceIds entries fits easily.
inline constexpr std::size_t kMaxFrame = 64 * 1024;

// The stored and registered form: nine ASCII digits, the first not "0".
bool is_device_id(std::string_view text);

// A device ID as a user may have typed it (digits with spaces or dashes), reduced to its nine
// digits; nothing when it is not a device ID.
std::optional<std::string> normalize_device_id(std::string_view text);

using text::is_valid_utf8;

// "1.2.3.4:5" or "[::1]:5" with a non-zero port; nothing for anything else.
std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

// The standard socket-address text; IPv4-mapped IPv6 addresses are shown as IPv4.
std::string format_socket_address(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace tervalon::server
