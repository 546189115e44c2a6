/*
 * Turns peer messages and file headers into bytes, back again and into debug text by handing them
 * to the wire templates, which follow the tables in schema.h. The known_ functions check raw enum
 * numbers against the same name tables that debug text uses, and return nothing for a number
 * outside them.
 */
#include "tervalon/protocol/peer.h"

#include "schema.h"

namespace tervalon::protocol {

namespace {
// N is deduced from the name table, so four names accept 0 to 3. The cast holds only while the
// table has one name per enumerator, counted from 0 without gaps.
template <class E, std::size_t N>
std::optional<E> known(std::int32_t raw, const std::string_view (&)[N]) {
  if (raw < 0 || static_cast<std::size_t>(raw) >= N) return std::nullopt;
  return static_cast<E>(raw);
}
}  // namespace

std::optional<ControlKind> known_control_kind(std::int32_t raw) {
  return known<ControlKind>(raw, wire::control_kind_names);
}
std::optional<RecordingKind> known_recording_kind(std::int32_t raw) {
  return known<RecordingKind>(raw, wire::recording_kind_names);
}
std::optional<HostActionKind> known_host_action_kind(std::int32_t raw) {
  return known<HostActionKind>(raw, wire::host_action_kind_names);
}
std::optional<MouseEventKind> known_mouse_event_kind(std::int32_t raw) {
  return known<MouseEventKind>(raw, wire::mouse_event_kind_names);
}

std::vector<std::uint8_t> Message::encode_to_vec() const { return wire::encode(*this); }
Result<Message> Message::decode(std::span<const std::uint8_t> bytes) {
  return wire::decode<Message>(bytes);
}
std::vector<std::uint8_t> FileHeader::encode_to_vec() const { return wire::encode(*this); }
Result<FileHeader> FileHeader::decode(std::span<const std::uint8_t> bytes) {
  return wire::decode<FileHeader>(bytes);
}

std::string_view kind_name(const Payload& payload) {
  return wire::message_payload.kinds[payload.index()];
}
std::string debug_text(const Payload& payload) {
  return wire::payload_text(wire::message_payload, payload);
}
std::string debug_text(const Message& message) {
  return message.payload ? fmt::format("Some({})", debug_text(*message.payload)) : "None";
}
std::string debug_text(const FileHeader& header) {
  std::string out;
  wire::append_record(out, header);
  return out;
}

}  // namespace tervalon::protocol
