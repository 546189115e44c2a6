#pragma once

// The records of the conversation between a device and the rendezvous server.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tervalon/base/error.h"

namespace tervalon::protocol::rendezvous {

using Bytes = std::vector<std::uint8_t>;

// A relay port as it travels (uint32) to the UDP port to use: nothing for 0 (no relay) and for a
// number that is no 16-bit port, which must never be truncated into some other port.
std::optional<std::uint16_t> relay_udp_port(std::uint32_t relay_port);

struct Register {
  std::string device_id;
  Bytes device_key;
  std::vector<std::string> lan_addrs;
  std::string device_name;
  friend bool operator==(const Register&, const Register&) = default;
};

struct RegisterProof {
  Bytes signature;
  friend bool operator==(const RegisterProof&, const RegisterProof&) = default;
};

struct ConnectRequest {
  std::uint64_t request_id = 0;
  std::string target_id;
  std::vector<std::string> lan_addrs;
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

struct PresenceQuery {
  std::uint64_t request_id = 0;
  std::vector<std::string> device_ids;
  friend bool operator==(const PresenceQuery&, const PresenceQuery&) = default;
};

struct RegisterChallenge {
  Bytes nonce;
  friend bool operator==(const RegisterChallenge&, const RegisterChallenge&) = default;
};

struct Registered {
  std::string public_addr;
  std::uint32_t relay_port = 0;
  std::optional<std::uint16_t> relay() const { return relay_udp_port(relay_port); }
  friend bool operator==(const Registered&, const Registered&) = default;
};

struct PeerInfo {
  std::uint64_t request_id = 0;
  std::string public_addr;
  std::vector<std::string> lan_addrs;
  Bytes token;
  std::uint32_t relay_port = 0;
  std::string device_name;
  std::optional<std::uint16_t> relay() const { return relay_udp_port(relay_port); }
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct IncomingConnection {
  std::string controller_id;
  std::string public_addr;
  std::vector<std::string> lan_addrs;
  Bytes token;
  std::uint32_t relay_port = 0;
  std::optional<std::uint16_t> relay() const { return relay_udp_port(relay_port); }
  friend bool operator==(const IncomingConnection&, const IncomingConnection&) = default;
};

// The server's report of a failed request (the schema's `Error`).
struct Error {
  std::uint64_t request_id = 0;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

struct PresenceInfo {
  std::uint64_t request_id = 0;
  std::vector<std::string> online_ids;
  friend bool operator==(const PresenceInfo&, const PresenceInfo&) = default;
};

// Members in member-number order: Register 1, RegisterProof 2, ConnectRequest 3, PresenceQuery 4.
using ClientPayload = std::variant<Register, RegisterProof, ConnectRequest, PresenceQuery>;
// Members in member-number order: Challenge 1, Registered 2, Peer 3, Incoming 4, Error 5,
// Presence 6.
using ServerPayload = std::variant<RegisterChallenge, Registered, PeerInfo, IncomingConnection,
                                   Error, PresenceInfo>;

struct ClientMessage {
  using Payload = ClientPayload;
  std::optional<ClientPayload> payload;

  std::vector<std::uint8_t> encode_to_vec() const;
  static tervalon::Result<ClientMessage> decode(std::span<const std::uint8_t> bytes);
  friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

struct ServerMessage {
  using Payload = ServerPayload;
  std::optional<ServerPayload> payload;

  std::vector<std::uint8_t> encode_to_vec() const;
  static tervalon::Result<ServerMessage> decode(std::span<const std::uint8_t> bytes);
  friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

std::string_view kind_name(const ClientPayload& payload);
std::string_view kind_name(const ServerPayload& payload);

// Debug text, such as `Registered(Registered { public_addr: "192.0.2.1:21118", relay_port: 0 })`.
// Relay tokens show as <redacted> unless empty.
std::string debug_text(const ClientPayload& payload);
std::string debug_text(const ServerPayload& payload);
std::string debug_text(const ClientMessage& message);
std::string debug_text(const ServerMessage& message);

}  // namespace tervalon::protocol::rendezvous

template <>
struct fmt::formatter<tervalon::protocol::rendezvous::ClientPayload>
    : fmt::formatter<std::string_view> {
  auto format(const tervalon::protocol::rendezvous::ClientPayload& p, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        tervalon::protocol::rendezvous::debug_text(p), ctx);
  }
};
template <>
struct fmt::formatter<tervalon::protocol::rendezvous::ServerPayload>
    : fmt::formatter<std::string_view> {
  auto format(const tervalon::protocol::rendezvous::ServerPayload& p, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        tervalon::protocol::rendezvous::debug_text(p), ctx);
  }
};
