/*
 * Checks text that clients send and prints endpoints back as text, without keeping any state.
 * Length limits are tested before the contents are looked at, and input that fails a check gives
 * false or nothing rather than a partly parsed value. Typed device IDs are reduced to digits and
 * then held to the same test as stored ones. The address parser and the formatter share one
 * notation, brackets marking IPv6.
 */
#include "validate.h"

#include <charconv>

namespace tervalon::server {

namespace ip = boost::asio::ip;

bool is_device_id(std::string_view text) {
  if (text.size() != 9 || text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> normalize_device_id(std::string_view text) {
  if (text.size() > kMaxQueriedIdText) return std::nullopt;
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c != ' ' && c != '-') {
      return std::nullopt;
    }
  }
  // Stripping separators does not fix the length: "111 111 111" becomes 111111111 and passes,
  // while "12" is refused here.
  if (!is_device_id(digits)) return std::nullopt;
  return digits;
}

std::optional<ip::udp::endpoint> parse_socket_address(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
  std::string_view host;
  std::string_view port_text;
  if (text.front() == '[') {
    auto close = text.find(']');
    // The size test comes before the index, so "[::1]" with nothing after the bracket is refused
    // without reading past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops quietly at the first non-digit, so the end check is what refuses "80x". Five
  // digits still allow 99999, which the range check refuses.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return std::nullopt;
  boost::system::error_code error;
  ip::address address;
  if (text.front() == '[') {
    // Scope ids ("%eth0") name interfaces of the sender and mean nothing to anyone else.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    address = ip::make_address_v6(std::string(host), error);
  } else {
    address = ip::make_address_v4(std::string(host), error);
  }
  if (error) return std::nullopt;
  return ip::udp::endpoint(address, static_cast<unsigned short>(port));
}

std::string format_socket_address(const ip::udp::endpoint& endpoint) {
  ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    // A scope would be printed as "%..." and parse_socket_address refuses that, so it is cleared
    // first.
    v6.scope_id(0);
    return "[" + v6.to_string() + "]:" + std::to_string(endpoint.port());
  }
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace tervalon::server
