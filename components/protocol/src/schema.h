/*
 * Ties the members of each record to the numbers they have on the wire and the names they have in
 * debug text. Each table is a Schema specialization that the templates of wire.h walk at compile
 * time, so a member without an entry is neither sent, read nor printed. Position carries meaning
 * in two places: an enum name stands at the index of its value, and a oneof's numbers and kinds
 * stand in the order of its variant's alternatives.
 */
#pragma once

// The field tables of every record: the same numbers as proto/peer.proto and
// proto/rendezvous.proto, which are the schema of record.

#include "tervalon/protocol/peer.h"
#include "tervalon/protocol/rendezvous.h"
#include "wire.h"

namespace tervalon::protocol::wire {

// Deduces both template arguments from the member pointer, so table entries need not spell out the
// member's type. The trailing arguments come straight from TERVALON_FIELD: a name array there
// marks an enum, and `{}, true` marks a secret that has no enum names.
template <class T, class M>
constexpr Field<T, M> field(std::uint32_t number, std::string_view name, M T::*member,
                            std::span<const std::string_view> enum_names = {}, bool secret = false) {
  return {number, name, member, enum_names, secret};
}

// A table entry whose name is the member's own name, so the two cannot drift apart.
#define TERVALON_FIELD(number, member, ...) field(number, #member, &Self::member __VA_OPT__(, ) __VA_ARGS__)
// `Self` is what lets TERVALON_FIELD form `&Self::member`, so that macro works only inside this
// one. Entries are written to the wire in the order given here, while decoding accepts them in any
// order; keep them in field-number order so that the bytes come out that way too.
#define TERVALON_SCHEMA(Type, text, ...)                                \
  template <>                                                           \
  struct Schema<Type> {                                                 \
    using Self = Type;                                                  \
    static constexpr std::string_view name = text;                      \
    static constexpr auto fields = std::tuple{__VA_ARGS__};             \
  };

// The index is the enum value, so SetQuality is 1. The array length is also the limit
// known_control_kind applies: seven names accept 0 to 6. A name inserted in the middle would shift
// the text of every value after it.
inline constexpr std::string_view control_kind_names[] = {
    "SwitchDisplay", "SetQuality", "RequestKeyframe", "Disconnect", "FileAccess", "PrivacyState",
    "AskingUser"};
// Shared by the `kind` entry of Recording and by known_recording_kind, so what prints as a name
// and what counts as known stay the same set.
inline constexpr std::string_view recording_kind_names[] = {"Request", "Accept", "Decline",
                                                           "Started", "Stop",   "Stopped"};
// A HostAction kind of 1 prints as LockScreen. A kind of 5 is past the end: it still decodes and
// prints as 5, but known_host_action_kind returns nothing for it.
inline constexpr std::string_view host_action_kind_names[] = {
    "SecureAttention", "LockScreen", "Restart", "PrivacyOn", "PrivacyOff"};
// Move has value 0, the default that the encoder leaves out, so a Move event travels without its
// `kind` field.
inline constexpr std::string_view mouse_event_kind_names[] = {"Move", "Down", "Up", "Wheel"};

// ---- peer records ------------------------------------------------------------------------------

TERVALON_SCHEMA(Hello, "Hello", TERVALON_FIELD(1, device_id), TERVALON_FIELD(2, device_name),
                TERVALON_FIELD(3, os), TERVALON_FIELD(4, protocol_version),
                TERVALON_FIELD(5, identity_public_key), TERVALON_FIELD(6, mac_addresses))
TERVALON_SCHEMA(AuthResult, "AuthResult", TERVALON_FIELD(1, ok), TERVALON_FIELD(2, reason))
TERVALON_SCHEMA(Display, "Display", TERVALON_FIELD(1, id), TERVALON_FIELD(2, name),
                TERVALON_FIELD(3, width), TERVALON_FIELD(4, height), TERVALON_FIELD(5, scale),
                TERVALON_FIELD(6, primary))
TERVALON_SCHEMA(DisplayInfo, "DisplayInfo", TERVALON_FIELD(1, displays),
                TERVALON_FIELD(2, active_display), TERVALON_FIELD(3, control_allowed))
TERVALON_SCHEMA(MouseEvent, "MouseEvent", TERVALON_FIELD(1, kind, mouse_event_kind_names),
                TERVALON_FIELD(2, x), TERVALON_FIELD(3, y), TERVALON_FIELD(4, button),
                TERVALON_FIELD(5, wheel_dx), TERVALON_FIELD(6, wheel_dy))
TERVALON_SCHEMA(KeyEvent, "KeyEvent", TERVALON_FIELD(1, code), TERVALON_FIELD(2, down),
                TERVALON_FIELD(3, modifiers))
TERVALON_SCHEMA(TextInput, "TextInput", TERVALON_FIELD(1, text))
TERVALON_SCHEMA(HeldInput, "HeldInput", TERVALON_FIELD(1, keys), TERVALON_FIELD(2, buttons))
TERVALON_SCHEMA(CursorPosition, "CursorPosition", TERVALON_FIELD(1, x), TERVALON_FIELD(2, y),
                TERVALON_FIELD(3, visible))
TERVALON_SCHEMA(AudioState, "AudioState", TERVALON_FIELD(1, mic_on))
TERVALON_SCHEMA(Recording, "Recording", TERVALON_FIELD(1, kind, recording_kind_names),
                TERVALON_FIELD(2, id), TERVALON_FIELD(3, save_on_host),
                TERVALON_FIELD(4, saved_path), TERVALON_FIELD(5, error))
TERVALON_SCHEMA(ClipboardImage, "ClipboardImage", TERVALON_FIELD(1, width),
                TERVALON_FIELD(2, height), TERVALON_FIELD(3, png))
TERVALON_SCHEMA(ClipboardFiles, "ClipboardFiles", TERVALON_FIELD(1, group_id),
                TERVALON_FIELD(2, names), TERVALON_FIELD(3, total_size))
template <>
struct Schema<ClipboardText> {
  // With `wrapped` and no `fields`, the type counts as a Wrapper and not as a Record: the codec
  // goes straight through to the text, adding no nested length and no type name.
  static constexpr auto wrapped = &ClipboardText::text;
};
// Differs from ClipboardText only in its place in the oneof below, and so in its key: the text
// "hi" travels as 0a 02 68 69, the same words as a note as 22 02 68 69.
template <>
struct Schema<ClipboardNote> {
  static constexpr auto wrapped = &ClipboardNote::text;
};
// Text and Note travel as bare strings under 1 and 4, Image and Files as nested records under 2
// and 3. A clipboard holding the text "hi" prints as Clipboard { content: Some(Text("hi")) }.
TERVALON_SCHEMA(Clipboard, "Clipboard",
                (Oneof<Clipboard, ClipboardContent>{
                    "content", &Clipboard::content, {1, 2, 3, 4}, {"Text", "Image", "Files", "Note"}}))
TERVALON_SCHEMA(ChatMessage, "ChatMessage", TERVALON_FIELD(1, text), TERVALON_FIELD(2, sent_at_ms))
TERVALON_SCHEMA(ListDir, "ListDir", TERVALON_FIELD(1, request_id), TERVALON_FIELD(2, path))
TERVALON_SCHEMA(DirEntry, "DirEntry", TERVALON_FIELD(1, name), TERVALON_FIELD(2, is_dir),
                TERVALON_FIELD(3, size), TERVALON_FIELD(4, modified_ms), TERVALON_FIELD(5, path))
TERVALON_SCHEMA(DirListing, "DirListing", TERVALON_FIELD(1, request_id), TERVALON_FIELD(2, path),
                TERVALON_FIELD(3, parent), TERVALON_FIELD(4, entries), TERVALON_FIELD(5, error))
TERVALON_SCHEMA(FileRequest, "FileRequest", TERVALON_FIELD(1, transfer_id), TERVALON_FIELD(2, path))
TERVALON_SCHEMA(FileResult, "FileResult", TERVALON_FIELD(1, transfer_id), TERVALON_FIELD(2, ok),
                TERVALON_FIELD(3, error), TERVALON_FIELD(4, saved_as),
                TERVALON_FIELD(5, clipboard_group))
TERVALON_SCHEMA(FileCancel, "FileCancel", TERVALON_FIELD(1, transfer_id))
TERVALON_SCHEMA(Control, "Control", TERVALON_FIELD(1, kind, control_kind_names),
                TERVALON_FIELD(2, value))
TERVALON_SCHEMA(Notice, "Notice", TERVALON_FIELD(1, text), TERVALON_FIELD(2, fatal),
                TERVALON_FIELD(3, toast))
TERVALON_SCHEMA(HostAction, "HostAction", TERVALON_FIELD(1, kind, host_action_kind_names))
TERVALON_SCHEMA(AuthRequest, "AuthRequest", TERVALON_FIELD(1, spake))
TERVALON_SCHEMA(AuthConfirm, "AuthConfirm", TERVALON_FIELD(1, mac))
TERVALON_SCHEMA(AuthRetry, "AuthRetry", TERVALON_FIELD(1, params))
// A used code is still a credential: logs show only whether one was sent.
TERVALON_SCHEMA(TwoFactor, "TwoFactor", TERVALON_FIELD(1, code, {}, true))

inline constexpr auto message_payload = Oneof<Message, Payload>{
    "payload",
    &Message::payload,
    {1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 20, 21, 30, 31, 32, 33, 34, 40, 41, 42, 50, 51, 52, 53},
    {"Hello", "AuthResult", "DisplayInfo", "Mouse", "Key", "Text", "Cursor", "AudioState",
     "Recording", "Held", "Clipboard", "Chat", "ListDir", "DirListing", "FileRequest", "FileResult",
     "FileCancel", "Control", "Notice", "HostAction", "AuthRequest", "AuthConfirm", "AuthRetry",
     "TwoFactor"}};
// The payload is the message's one entry, and its numbers have gaps: alternative 10, Clipboard,
// travels as 20. The variant, the numbers and the kinds must change together. An extra entry in
// either array does not compile, but one too few does, leaving a 0 or an empty name at the end.
TERVALON_SCHEMA(Message, "Message", message_payload)
TERVALON_SCHEMA(FileHeader, "FileHeader", TERVALON_FIELD(1, transfer_id), TERVALON_FIELD(2, name),
                TERVALON_FIELD(3, size), TERVALON_FIELD(4, clipboard_group),
                TERVALON_FIELD(5, folder))

// ---- rendezvous records ------------------------------------------------------------------------

namespace rv = tervalon::protocol::rendezvous;

// Each address in `lan_addrs` is written as an entry of its own under the key 1a (3 << 3 | 2), and
// reading appends them in order of arrival. `device_key` is bytes, so it escapes the UTF-8 check
// that the strings must pass.
TERVALON_SCHEMA(rv::Register, "Register", TERVALON_FIELD(1, device_id),
                TERVALON_FIELD(2, device_key), TERVALON_FIELD(3, lan_addrs),
                TERVALON_FIELD(4, device_name))
TERVALON_SCHEMA(rv::RegisterProof, "RegisterProof", TERVALON_FIELD(1, signature))
TERVALON_SCHEMA(rv::ConnectRequest, "ConnectRequest", TERVALON_FIELD(1, request_id),
                TERVALON_FIELD(2, target_id), TERVALON_FIELD(3, lan_addrs))
TERVALON_SCHEMA(rv::PresenceQuery, "PresenceQuery", TERVALON_FIELD(1, request_id),
                TERVALON_FIELD(2, device_ids))
TERVALON_SCHEMA(rv::RegisterChallenge, "RegisterChallenge", TERVALON_FIELD(1, nonce))
TERVALON_SCHEMA(rv::Registered, "Registered", TERVALON_FIELD(1, public_addr),
                TERVALON_FIELD(2, relay_port))
// Relay tokens let their holder bind at the relay: logs show only whether one came.
TERVALON_SCHEMA(rv::PeerInfo, "PeerInfo", TERVALON_FIELD(1, request_id),
                TERVALON_FIELD(2, public_addr), TERVALON_FIELD(3, lan_addrs),
                TERVALON_FIELD(4, token, {}, true), TERVALON_FIELD(5, relay_port),
                TERVALON_FIELD(6, device_name))
TERVALON_SCHEMA(rv::IncomingConnection, "IncomingConnection", TERVALON_FIELD(1, controller_id),
                TERVALON_FIELD(2, public_addr), TERVALON_FIELD(3, lan_addrs),
                TERVALON_FIELD(4, token, {}, true), TERVALON_FIELD(5, relay_port))
TERVALON_SCHEMA(rv::Error, "Error", TERVALON_FIELD(1, request_id), TERVALON_FIELD(2, message))
TERVALON_SCHEMA(rv::PresenceInfo, "PresenceInfo", TERVALON_FIELD(1, request_id),
                TERVALON_FIELD(2, online_ids))

inline constexpr auto client_payload = Oneof<rv::ClientMessage, rv::ClientPayload>{
    "payload",
    &rv::ClientMessage::payload,
    {1, 2, 3, 4},
    {"Register", "RegisterProof", "ConnectRequest", "PresenceQuery"}};
// A message is its payload's key and length followed by the payload's body. For a RegisterProof
// with a 64-byte signature the body is 0a 40 and the signature, 66 bytes, and the message puts 12
// 42 before it, 68 in all.
TERVALON_SCHEMA(rv::ClientMessage, "ClientMessage", client_payload)
inline constexpr auto server_payload = Oneof<rv::ServerMessage, rv::ServerPayload>{
    "payload",
    &rv::ServerMessage::payload,
    {1, 2, 3, 4, 5, 6},
    {"Challenge", "Registered", "Peer", "Incoming", "Error", "Presence"}};
// Kind names here can differ from the record names, and debug text shows both: a nonce of bytes 1
// and 2 prints as Challenge(RegisterChallenge { nonce: [1, 2] }).
TERVALON_SCHEMA(rv::ServerMessage, "ServerMessage", server_payload)

#undef TERVALON_FIELD
#undef TERVALON_SCHEMA

}  // namespace tervalon::protocol::wire
