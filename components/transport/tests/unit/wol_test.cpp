/*
 * Checks waking a computer over the network, from parsing its card addresses to sending the
 * packets. Most tests run wake with an environment whose sender only logs, so the order, targets
 * and ports of the datagrams can be compared without touching a network. One test sends through
 * the real socket, but only over loopback, and the last one checks which of a machine's own card
 * addresses are offered for waking it.
 */
#include "tervalon/transport/wol.h"

#include <map>
#include <regex>

#include <gtest/gtest.h>

namespace tervalon::transport::wol {
namespace {

using asio::ip::address_v4;
using asio::ip::make_address_v4;
using asio::ip::udp;

constexpr Mac kMac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Records every datagram instead of putting it on a network.
class RecordingSender final : public DatagramSender {
 public:
  struct Sent {
    std::vector<std::uint8_t> data;
    udp::endpoint to;
  };
  // The log belongs to the test and must outlive the sender, which keeps only the pointer.
  explicit RecordingSender(std::vector<Sent>* log, bool succeed) : log_(log), succeed_(succeed) {}
  bool send_to(std::span<const std::uint8_t> data, const udp::endpoint& to) override {
    // The bytes are copied, since the span need not stay valid after the call. Logging comes
    // before the result, so failed sends are counted too.
    log_->push_back({{data.begin(), data.end()}, to});
    return succeed_;
  }

 private:
  std::vector<Sent>* log_;
  bool succeed_;
};

WakeEnvironment recording(std::vector<RecordingSender::Sent>* log, std::vector<address_v4> lan,
                          bool succeed = true) {
  WakeEnvironment env;
  // Captures the pointer and the flag by value, because the environment is used after this
  // function has returned.
  env.open_sender = [log, succeed]() -> Result<std::unique_ptr<DatagramSender>> {
    return std::make_unique<RecordingSender>(log, succeed);
  };
  env.lan_addresses = [lan] { return lan; };
  return env;
}

TEST(Wol, ParseMacAcceptsSeparatorsAnywhere) {
  // Colon, dash, dot and space are skipped wherever they stand, even inside a byte as in "a:abb";
  // what counts is that exactly 12 hex digits remain.
  for (const char* text : {"aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF", "aabb.ccdd.eeff",
                           "aabbccddeeff", "aa bb cc dd ee ff", "a:abbccddeeff", "::aA.bB-cc dd::eeff."}) {
    EXPECT_EQ(parse_mac(text), kMac) << text;
  }
  // These fail on the digit count (11 or 14), on a character that is no hex digit, or on a comma
  // or tab, which are not separators.
  for (const char* text : {"aa:bb:cc:dd:ee:f", "aa:bb:cc:dd:ee:ff:0", "aa:bb:cc:dd:ee:fg",
                           "zabbccddeeff", "aa,bb,cc,dd,ee,ff", "aa\tbb:cc:dd:ee:ff", "",
                           "0x:aa:bb:cc:dd:ee"}) {
    EXPECT_FALSE(parse_mac(text)) << text;
  }
  EXPECT_EQ(format_mac(*parse_mac("01-23-45-67-89-AB")), "01:23:45:67:89:ab");
}

TEST(Wol, MagicPacketIsSyncThenSixteenCopies) {
  const auto packet = magic_packet(kMac);
  // 6 sync bytes and 16 copies of a 6-byte address: 6 + 16 * 6 = 102.
  ASSERT_EQ(packet.size(), 102u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
  for (std::size_t i = 6; i < 102; ++i) EXPECT_EQ(packet[i], kMac[(i - 6) % 6]) << i;
}

TEST(Wol, TargetsAreGlobalBroadcastThenTheLanGuess) {
  const address_v4 lan[] = {make_address_v4("10.1.2.3")};
  auto targets = broadcast_targets(lan);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], make_address_v4("255.255.255.255"));
  EXPECT_EQ(targets[1], make_address_v4("10.1.2.255"));
  EXPECT_EQ(broadcast_targets({}).size(), 1u);
}

TEST(Wol, WakeSendsThreeToPortNineThenThreeToPortSevenPerTarget) {
  std::vector<RecordingSender::Sent> log;
  // The unreadable entry is skipped and does not fail the call: one address, two targets and six
  // sends each make the 12 datagrams.
  const std::vector<std::string> macs = {"not a mac", "aa:bb:cc:dd:ee:ff"};
  ASSERT_TRUE(wake(macs, recording(&log, {make_address_v4("10.1.2.3")})));
  ASSERT_EQ(log.size(), 12u);
  const auto packet = magic_packet(kMac);
  const std::vector<std::uint8_t> expected(packet.begin(), packet.end());
  const char* hosts[] = {"255.255.255.255", "10.1.2.255"};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].data, expected);
    EXPECT_EQ(log[i].to.address().to_string(), hosts[i / 6]) << i;
    EXPECT_EQ(log[i].to.port(), (i % 6) < 3 ? 9 : 7) << i;
  }

  log.clear();
  const std::vector<std::string> two = {"11:22:33:44:55:66", "aa:bb:cc:dd:ee:ff"};
  ASSERT_TRUE(wake(two, recording(&log, {})));
  ASSERT_EQ(log.size(), 12u);  // one target, six each, in the order given
  // Index 6 is the first byte after the sync bytes, so it tells which address the packet is for.
  EXPECT_EQ(log[0].data[6], 0x11);
  EXPECT_EQ(log[6].data[6], 0xaa);
}

TEST(Wol, WakeFailures) {
  std::vector<RecordingSender::Sent> log;
  const std::vector<std::string> none = {"zz", ""};
  auto r = wake(none, recording(&log, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "No network card address known for this computer");
  EXPECT_TRUE(log.empty());
  // An empty list fails just as a list without a single readable address does.
  EXPECT_FALSE(wake(std::vector<std::string>{}, recording(&log, {})));

  const std::vector<std::string> one = {"aabbccddeeff"};
  r = wake(one, recording(&log, {make_address_v4("192.168.7.9")}, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Couldn't send the wake-up packet on this network");
  EXPECT_EQ(log.size(), 12u);  // every send was tried

  WakeEnvironment broken;
  broken.open_sender = []() -> Result<std::unique_ptr<DatagramSender>> {
    // An error from opening the sender reaches the caller unchanged, unlike failed sends, which
    // get a general message.
    return fail("Operation not permitted");
  };
  r = wake(one, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Operation not permitted");
}

TEST(Wol, BroadcastSocketDeliversThePacketOverLoopback) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which local_endpoint() gives back for the send below.
  udp::socket receiver(io, udp::endpoint(make_address_v4("127.0.0.1"), 0));
  auto sender = open_broadcast_sender();
  ASSERT_TRUE(sender) << sender.error().to_string();
  const auto packet = magic_packet(kMac);
  ASSERT_TRUE((*sender)->send_to(packet, receiver.local_endpoint()));
  // Larger than the 102-byte packet, so surplus bytes would show up in n instead of being cut off.
  std::array<std::uint8_t, 200> buf;
  udp::endpoint from;
  const auto n = receiver.receive_from(asio::buffer(buf), from);
  ASSERT_EQ(n, packet.size());
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), buf.begin()));
}

TEST(Wol, SelectsUniversalAddressesOnceAndAtMostFour) {
  const Mac primary{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::vector<Mac> candidates = {
      primary,
      {0, 0, 0, 0, 0, 0},                    // loopback
      {0x02, 0x42, 0xac, 0x11, 0x00, 0x02},  // locally administered (a container bridge)
      primary,                               // the primary again in the interface list
      {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01},  // only the 0x02 bit is tested
      {0xa0, 0, 0, 0, 0, 1},
      {0xa0, 0, 0, 0, 0, 2},
      {0xa0, 0, 0, 0, 0, 3},
  };
  // Zero, locally administered and repeated addresses drop out and the order is kept.
  // 01:00:5e:00:00:01 stays because 0x01 & 0x02 is 0, and the address ending in 03 would be the
  // fifth, one over the limit.
  EXPECT_EQ(select_mac_addresses(candidates),
            (std::vector<std::string>{"00:11:22:33:44:55", "01:00:5e:00:00:01",
                                      "a0:00:00:00:00:01", "a0:00:00:00:00:02"}));

  // This machine's own list keeps the same rules.
  const auto own = mac_addresses();
  EXPECT_LE(own.size(), 4u);
  // The list may be empty on a machine without a suitable card, and then there is nothing to check
  // here.
  for (std::size_t i = 0; i < own.size(); ++i) {
    EXPECT_TRUE(std::regex_match(own[i], std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << own[i];
    auto mac = parse_mac(own[i]);
    ASSERT_TRUE(mac);
    EXPECT_EQ((*mac)[0] & 0x02, 0);
    EXPECT_NE(own[i], "00:00:00:00:00:00");
    // Comparing each entry with those before it covers every pair once.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(own[i], own[j]);
  }

  // The LAN guess is one routable address or none (no packet leaves for it).
  const auto lan = lan_ipv4_addresses();
  EXPECT_LE(lan.size(), 1u);
  for (const auto& a : lan) EXPECT_FALSE(a.is_loopback() || a.is_unspecified()) << a;
}

}  // namespace
}  // namespace tervalon::transport::wol
