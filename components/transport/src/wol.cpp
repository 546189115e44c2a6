/*
 * Collects the hardware addresses by which this machine can be woken, and sends Wake-on-LAN magic
 * packets to wake others. For the first job, mac_addresses puts the default-route card ahead of
 * the full interface list, and select_mac_addresses filters that list into text. For the second,
 * wake parses address texts, builds one packet per address and sends it to broadcast targets
 * derived from the LAN addresses. The sender and the LAN addresses reach wake through its
 * WakeEnvironment, so it opens no socket itself.
 */
#include "tervalon/transport/wol.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tervalon::transport::wol {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The interface that carries the default IPv4 route: what this machine calls its primary
// network card.
std::optional<std::string> default_route_interface() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway;
    unsigned flags = 0;
    // The flags column is hex without a prefix, so the stream switches to hex just before it. A
    // line that does not parse is skipped.
    if (!(fields >> iface >> destination >> gateway >> std::hex >> flags)) continue;
    constexpr unsigned kRouteUp = 0x1;
    // If several default routes are up, the first in table order wins; the metric is not compared.
    if (destination == "00000000" && (flags & kRouteUp)) return iface;
  }
  return std::nullopt;
}

// Every interface with a six-byte hardware address, in the order the system lists them.
std::vector<std::pair<std::string, Mac>> interface_macs() {
  std::vector<std::pair<std::string, Mac>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // ifa_addr can be null. The AF_PACKET entry carries the hardware address; the same interface
    // has further entries for its IP addresses.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    Mac mac;
    std::copy_n(ll->sll_addr, 6, mac.begin());
    out.emplace_back(it->ifa_name ? it->ifa_name : "", mac);
  }
  ::freeifaddrs(list);
  return out;
}

class UdpBroadcastSender final : public DatagramSender {
 public:
  UdpBroadcastSender() : socket_(io_) {}
  boost::system::error_code open() {
    boost::system::error_code ec;
    socket_.open(asio::ip::udp::v4(), ec);
    if (!ec) socket_.bind({asio::ip::address_v4::any(), 0}, ec);
    // Without this option the system refuses sends to a broadcast address.
    if (!ec) socket_.set_option(asio::socket_base::broadcast(true), ec);
    return ec;
  }
  bool send_to(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& to) override {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
    return !ec;
  }

 private:
  // Declared before socket_, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

}  // namespace

std::vector<std::string> select_mac_addresses(std::span<const Mac> candidates) {
  std::vector<std::string> out;
  for (const Mac& mac : candidates) {
    if (out.size() == kMaxMacAddresses) break;
    const bool zero = std::all_of(mac.begin(), mac.end(), [](auto b) { return b == 0; });
    // Bit 0x02 of the first byte marks a locally administered address, common on virtual
    // interfaces: 0x52 has it and is dropped, 0x3c does not and stays.
    const bool local = (mac[0] & 0x02) != 0;
    if (zero || local) continue;
    auto text = format_mac(mac);
    // mac_addresses lists the primary card twice; the repeat is dropped here and the earlier
    // position kept.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> mac_addresses() {
  const auto interfaces = interface_macs();
  std::vector<Mac> candidates;
  if (auto primary = default_route_interface()) {
    for (const auto& [name, mac] : interfaces)
      if (name == *primary) {
        // Going first keeps the primary card from being pushed out by the kMaxMacAddresses limit.
        candidates.push_back(mac);
        break;
      }
  }
  for (const auto& [name, mac] : interfaces) candidates.push_back(mac);
  return select_mac_addresses(candidates);
}

std::optional<Mac> parse_mac(std::string_view text) {
  Mac mac{};
  std::size_t digits = 0;
  for (char c : text) {
    const int v = hex_value(c);
    if (v < 0) {
      if (c == ':' || c == '-' || c == '.' || c == ' ') continue;
      return std::nullopt;
    }
    // Checked before the write, because a thirteenth digit would index mac[6], past the end.
    if (digits == 12) return std::nullopt;
    // The high digit comes first: for "a5" the byte becomes 0x0a, then 0x0a << 4 | 5 = 0xa5.
    mac[digits / 2] = static_cast<std::uint8_t>(mac[digits / 2] << 4 | v);
    ++digits;
  }
  if (digits != 12) return std::nullopt;
  return mac;
}

std::string format_mac(const Mac& mac) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

std::array<std::uint8_t, kMagicPacketSize> magic_packet(const Mac& mac) {
  std::array<std::uint8_t, kMagicPacketSize> packet;
  std::fill_n(packet.begin(), 6, 0xFF);
  // The last of the sixteen copies starts at 6 + 90 = 96 and ends at byte 101, so 102 bytes are
  // written in all.
  for (std::size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), packet.begin() + 6 + 6 * i);
  return packet;
}

std::vector<asio::ip::address_v4> broadcast_targets(std::span<const asio::ip::address_v4> lan) {
  // The limited broadcast address is there even when lan is empty, so the result has at least one
  // target.
  std::vector<asio::ip::address_v4> out{asio::ip::address_v4::broadcast()};
  for (const auto& address : lan) {
    auto bytes = address.to_bytes();
    bytes[3] = 255;  // a /24 guess: the real mask is not known here
    out.emplace_back(bytes);
  }
  return out;
}

Result<std::unique_ptr<DatagramSender>> open_broadcast_sender() {
  auto sender = std::make_unique<UdpBroadcastSender>();
  if (auto ec = sender->open()) return fail(ec.message());
  return sender;
}

std::vector<asio::ip::address_v4> lan_ipv4_addresses() {
  // A UDP connect sends nothing; it only makes the system pick the outgoing source address.
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
  if (!ec) socket.connect({asio::ip::make_address_v4("1.1.1.1"), 53}, ec);
  // Having no route to the outside makes connect fail, which gives an empty list rather than an
  // error.
  if (ec) return {};
  const auto local = socket.local_endpoint(ec);
  if (ec) return {};
  const auto address = local.address().to_v4();
  if (address.is_unspecified() || address.is_loopback()) return {};
  return {address};
}

Status wake(std::span<const std::string> macs, const WakeEnvironment& env) {
  std::vector<Mac> valid;
  for (const auto& text : macs)
    if (auto mac = parse_mac(text)) valid.push_back(*mac);
  // Texts that do not parse are skipped; it is an error only when none is left, and then no sender
  // is opened.
  if (valid.empty()) return fail(std::string(kNoAddressError));

  auto sender = env.open_sender();
  if (!sender) return fail(std::move(sender.error()));
  const auto lan = env.lan_addresses();
  const auto targets = broadcast_targets(lan);

  bool any_sent = false;
  for (const Mac& mac : valid) {
    const auto packet = magic_packet(mac);
    for (const auto& target : targets) {
      for (std::uint16_t port : kPorts) {
        for (int i = 0; i < kRepeats; ++i) {
          // One accepted send is enough for success, so a failing target does not hide a working
          // one. Success says nothing about whether a machine woke.
          if ((*sender)->send_to(packet, {target, port})) any_sent = true;
        }
      }
    }
  }
  if (!any_sent) return fail(std::string(kSendError));
  return {};
}

}  // namespace tervalon::transport::wol
