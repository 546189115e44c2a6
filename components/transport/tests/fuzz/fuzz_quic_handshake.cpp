// Arbitrary handshake input in correctly protected Initial packets against a real accepting
// endpoint on loopback: either the whole CRYPTO stream, or the transport parameters inside a
// real ClientHello; optionally after a Retry, as a server that always asks for one sees it.
//
// The first byte chooses: bit 0 the Retry, bit 1 the rendezvous protocol instead of the peer one,
// bit 2 the bytes as transport parameters, bit 3 the packets in reverse order, bit 4 the first
// packet twice, bits 5-7 the CRYPTO bytes per packet (128 to 1,024).
#include <array>
#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "tervalon/transport/quic.h"
#include "tervalon/transport/testing/initial.h"

namespace {

using namespace tervalon;
using udp = asio::ip::udp;

std::shared_ptr<const transport::ServerConfig> server_config(std::string_view alpn) {
  auto identity = transport::make_self_signed_certificate(transport::kPeerServerName).value();
  return transport::make_server_config(identity, {std::string(alpn)}, transport::transport_config()).value();
}

// Runs the endpoint's handlers and reads what it sent back, until neither has anything left.
// Loopback delivers a datagram before send returns, so nothing here needs to wait.
std::vector<transport::testing::InitialReply> settle(asio::io_context& io, udp::socket& raw,
                                                     transport::testing::InitialClient& client) {
  std::vector<transport::testing::InitialReply> replies;
  for (int round = 0; round < 64; ++round) {
    io.restart();
    std::size_t ran = io.poll();
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      boost::system::error_code ec;
      udp::endpoint from;
      const auto n = raw.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      replies.push_back(client.read(std::span(buf.data(), n)));
      ++ran;
    }
    if (ran == 0) break;
  }
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TERVALON_LOG", "off", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto peer = server_config(transport::kPeerAlpn);
  static const auto rendezvous = server_config(transport::kRendezvousAlpn);
  static const auto dialer = transport::peer_client_config().value();
  static constexpr std::array<std::uint8_t, 16> kDcid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static constexpr std::array<std::uint8_t, 16> kScid = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  if (size == 0 || size > 8192) return 0;
  const std::uint8_t flags = data[0];
  const bool retry = flags & 1;
  const std::string alpn(flags & 2 ? transport::kRendezvousAlpn : transport::kPeerAlpn);
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const std::size_t chunk = std::size_t{128} << ((flags >> 5) % 4);

  std::vector<std::uint8_t> stream;
  if (flags & 4) {
    if (input.size() > 1024) return 0;
    stream = transport::testing::InitialClient::client_hello_with(alpn, input);
  } else {
    stream.assign(input.begin(), input.end());
  }

  asio::io_context io;
  udp::socket sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket raw(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  raw.non_blocking(true);
  transport::EndpointOptions options;
  options.always_retry = retry;
  auto endpoint = transport::Endpoint::create(std::move(sock), flags & 2 ? rendezvous : peer, dialer,
                                              options)
                      .value();
  const auto to = endpoint.local_endpoint();
  transport::testing::InitialClient client(kDcid, kScid);

  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // offset, length
  for (std::size_t off = 0; off < stream.size() || pieces.empty(); off += chunk) {
    pieces.emplace_back(off, std::min(chunk, stream.size() - std::min(off, stream.size())));
  }
  if (flags & 8) std::reverse(pieces.begin(), pieces.end());
  if (flags & 16) pieces.insert(pieces.begin(), pieces.front());
  auto send = [&](std::pair<std::size_t, std::size_t> p) {
    const auto d = client.initial(std::span(stream).subspan(p.first, p.second), p.first);
    boost::system::error_code ec;
    raw.send_to(asio::buffer(d), to, 0, ec);
  };

  if (retry) {
    send(pieces.front());
    bool retried = false;
    for (const auto& r : settle(io, raw, client)) retried |= r.retry;
    if (!retried) __builtin_trap();  // the endpoint must have asked for its Retry
  }
  for (const auto& p : pieces) send(p);
  (void)settle(io, raw, client);

  endpoint.close();
  (void)settle(io, raw, client);
  return 0;
}
