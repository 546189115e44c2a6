/*
 * Gives the client and server messages their byte and text forms by instantiating the wire
 * templates with the tables in schema.h, and checks relay ports. Both directions work alike: the
 * position of the held alternative in its variant picks the kind name, and an empty payload prints
 * as None.
 */
#include "tervalon/protocol/rendezvous.h"

#include <limits>

#include "schema.h"

namespace tervalon::protocol::rendezvous {

std::optional<std::uint16_t> relay_udp_port(std::uint32_t relay_port) {
  // The range is tested before the cast, which keeps only the low 16 bits: 86654 would otherwise
  // come out as 21118, a valid port but the wrong one.
  if (relay_port == 0 || relay_port > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(relay_port);
}

std::vector<std::uint8_t> ClientMessage::encode_to_vec() const { return wire::encode(*this); }
tervalon::Result<ClientMessage> ClientMessage::decode(std::span<const std::uint8_t> bytes) {
  return wire::decode<ClientMessage>(bytes);
}
std::vector<std::uint8_t> ServerMessage::encode_to_vec() const { return wire::encode(*this); }
tervalon::Result<ServerMessage> ServerMessage::decode(std::span<const std::uint8_t> bytes) {
  return wire::decode<ServerMessage>(bytes);
}

std::string_view kind_name(const ClientPayload& payload) {
  return wire::client_payload.kinds[payload.index()];
}
std::string_view kind_name(const ServerPayload& payload) {
  return wire::server_payload.kinds[payload.index()];
}
std::string debug_text(const ClientPayload& payload) {
  return wire::payload_text(wire::client_payload, payload);
}
std::string debug_text(const ServerPayload& payload) {
  return wire::payload_text(wire::server_payload, payload);
}
std::string debug_text(const ClientMessage& message) {
  return message.payload ? fmt::format("Some({})", debug_text(*message.payload)) : "None";
}
std::string debug_text(const ServerMessage& message) {
  return message.payload ? fmt::format("Some({})", debug_text(*message.payload)) : "None";
}

}  // namespace tervalon::protocol::rendezvous
