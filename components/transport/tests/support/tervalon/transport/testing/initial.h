#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

// A QUIC v1 client's first flight built by hand: Initial packets protected with the keys every
// endpoint derives from the destination connection ID, carrying any bytes as the CRYPTO stream,
// so tests and fuzzers can hand a real endpoint handshake messages no proper client would send.
namespace tervalon::transport::testing {

// What one datagram from the server held, as far as this client can read it.
struct InitialReply {
  bool retry = false;  // a Retry: the client now uses its connection ID and token
  std::vector<std::uint8_t> crypto;  // CRYPTO bytes of the Initial packets, in arrival order
  // The transport error code of a CONNECTION_CLOSE in an Initial (0x100 + alert for TLS).
  std::optional<std::uint64_t> close_code;
  bool opened = false;  // at least one Initial packet was authenticated
};

class InitialClient {
 public:
  // Random connection IDs, or fixed ones (a fuzzer wants runs it can repeat).
  InitialClient();
  InitialClient(std::span<const std::uint8_t> dcid, std::span<const std::uint8_t> scid);

  // A ClientHello from GnuTLS as a QUIC client sends it (TLS 1.3, `alpn`, the SNI "tervalon"),
  // with this client's transport parameters when `transport_params`, or with no such extension.
  std::vector<std::uint8_t> client_hello(const std::string& alpn, bool transport_params) const;
  // The same with `transport_params` as the extension's body, whatever it holds.
  static std::vector<std::uint8_t> client_hello_with(const std::string& alpn,
                                                     std::span<const std::uint8_t> transport_params);

  // One datagram of 1,200 bytes or more: an Initial packet with `crypto` at `offset` of the CRYPTO
  // stream, padded. `crypto` must leave room for the headers (about 1,100 bytes at most).
  std::vector<std::uint8_t> initial(std::span<const std::uint8_t> crypto, std::uint64_t offset = 0);

  // Reads a datagram the server sent to this client.
  InitialReply read(std::span<const std::uint8_t> datagram);

  // Sends `crypto` in one Initial from `sock` to `to` (again with the token after a Retry) and
  // reads the answers until one closes the connection or carries CRYPTO data, or `limit` passes.
  InitialReply exchange(boost::asio::ip::udp::socket& sock, const boost::asio::ip::udp::endpoint& to,
                        std::span<const std::uint8_t> crypto,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

  const std::vector<std::uint8_t>& dcid() const { return dcid_; }

 private:
  struct Keys {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 12> iv{};
    std::array<std::uint8_t, 16> hp{};
  };
  void derive();

  std::vector<std::uint8_t> dcid_;
  std::vector<std::uint8_t> scid_;
  std::vector<std::uint8_t> token_;
  std::uint64_t next_pn_ = 0;
  Keys tx_, rx_;
};

}  // namespace tervalon::transport::testing
