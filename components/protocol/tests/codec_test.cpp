/*
 * Pins the wire format, the decoder's rules and the debug text of the protocol records with
 * hand-written tables. Expected bytes are spaced hex text: hex turns them into input for decode,
 * and to_hex turns encoder output back into text, so a mismatch prints readably. Golden messages
 * go through encode, a byte comparison, decode and an equality check, while the decode tables feed
 * in bytes that the encoder would not write itself. The last tests fix how payloads are printed,
 * including which fields are hidden. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tervalon/protocol/peer.h"
#include "tervalon/protocol/rendezvous.h"

namespace tervalon::protocol {
namespace {

namespace rv = rendezvous;

// Collects the hex digits first and then converts them in pairs, so spacing has no meaning: "c2
// 02" and "c202" both give the bytes 0xc2, 0x02. Any letter from a to f counts as a digit, so
// labels can't be mixed into the text.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  // The bound i + 1 < size keeps substr on full pairs. A lone last digit is dropped silently, so
  // "c2 0" gives just 0xc2, and empty text gives no bytes.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes two lower-case digits per byte, with a space before each byte but the first. The form is
// fixed, because results are compared as strings.
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", b);
  return out;
}

// Shortens the tables: a payload goes in and a Message with that payload set comes out. This
// differs from Message{}, which has no payload at all.
Message msg(Payload p) { return Message{std::move(p)}; }

// ---- encoding --------------------------------------------------------------------------------

struct Golden {
  // Shown through SCOPED_TRACE when a check fails, since the loop gives no other hint of which row
  // was running.
  const char* name;
  Message message;
  const char* bytes;
};

// Checks three things for each row: the exact bytes, a buffer with no spare room, and a decode
// that returns an equal message.
TEST(ProtocolEncode, GoldenMessages) {
  // A key is field number * 8 + wire type, as a varint: c2 02 is 0x42 + 2 * 128 = 322, so field
  // 40, type 2. Plain fields at their default are left out, but a chosen payload keeps its key
  // with length 0, as in "c2 02 00". List entries are written even when default, or the count
  // would change: button 0 gives "10 00". Kind -1 is sign-extended to 64 bits and takes ten bytes,
  // so its record is 0b = 11 long. The -0.0f row shows that a float's default is judged by its
  // bits, as -0.0f == 0.0f.
  const std::vector<Golden> cases = {
      {"empty message", Message{}, ""},
      {"control request keyframe", msg(Control{.kind = 2}), "c2 02 02 08 02"},
      {"control switch display 0 keeps its key", msg(Control{}), "c2 02 00"},
      {"audio state mic off", msg(AudioState{}), "72 00"},
      {"negative enum takes ten bytes", msg(Control{.kind = -1}),
       "c2 02 0b 08 ff ff ff ff ff ff ff ff ff 01"},
      {"hello",
       msg(Hello{.device_id = "123456789", .device_name = "mac", .os = "macos",
                 .protocol_version = 7, .identity_public_key = {1, 2, 255},
                 .mac_addresses = {"aa:bb", "cc"}}),
       "0a 29 0a 09 31 32 33 34 35 36 37 38 39 12 03 6d 61 63 1a 05 6d 61 63 6f 73 20 07 2a 03 "
       "01 02 ff 32 05 61 61 3a 62 62 32 02 63 63"},
      {"chat with negative int64", msg(ChatMessage{.text = "hi", .sent_at_ms = -1}),
       "aa 01 0f 0a 02 68 69 10 ff ff ff ff ff ff ff ff ff 01"},
      {"mouse floats", msg(MouseEvent{.kind = 3, .x = 0.5f, .y = 1.0f, .button = 2, .wheel_dy = -1.5f}),
       "52 13 08 03 15 00 00 00 3f 1d 00 00 80 3f 20 02 35 00 00 c0 bf"},
      {"negative zero float is written", msg(MouseEvent{.x = -0.0f}), "52 05 15 00 00 00 80"},
      {"display list with an all-default entry",
       msg(DisplayInfo{.displays = {Display{},
                                    Display{.id = 2, .name = "B", .width = 1920, .height = 1080,
                                            .scale = 2.0f, .primary = true}},
                       .active_display = 2,
                       .control_allowed = true}),
       "1a 1a 0a 00 0a 12 08 02 12 01 42 18 80 0f 20 b8 08 2d 00 00 00 40 30 01 10 02 18 01"},
      {"clipboard files", msg(Clipboard{ClipboardFiles{.group_id = 300, .names = {"a/b", "c"}, .total_size = 5}}),
       "a2 01 0f 1a 0d 08 ac 02 12 03 61 2f 62 12 01 63 18 05"},
      {"clipboard empty text member is written", msg(Clipboard{ClipboardText{}}), "a2 01 02 0a 00"},
      {"clipboard note", msg(Clipboard{ClipboardNote{"n"}}), "a2 01 03 22 01 6e"},
      {"clipboard without member", msg(Clipboard{}), "a2 01 00"},
      {"dir listing",
       msg(DirListing{.request_id = 1, .path = "/", .entries = {DirEntry{.name = "\xc3\xa9", .is_dir = true, .modified_ms = -5}}}),
       "fa 01 18 08 01 12 01 2f 22 11 0a 02 c3 a9 10 01 20 fb ff ff ff ff ff ff ff ff 01"},
      {"recording", msg(Recording{.kind = 5, .id = ~0ull, .error = "e"}),
       "7a 10 08 05 10 ff ff ff ff ff ff ff ff ff 01 2a 01 65"},
      {"two factor", msg(TwoFactor{"123456"}), "aa 03 08 0a 06 31 32 33 34 35 36"},
      {"held input, button 0 written", msg(HeldInput{.keys = {"KeyJ"}, .buttons = {0, 2}}),
       "82 01 0a 0a 04 4b 65 79 4a 10 00 10 02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.message.encode_to_vec();
    // Sending the expected text through hex and to_hex gives both sides the same spacing, so the
    // layout of the table rows can't cause a mismatch.
    EXPECT_EQ(to_hex(bytes), to_hex(hex(c.bytes)));
    // Holds only if the encoder gets its buffer at the final size. A vector left to grow by
    // push_back would usually end with spare capacity and fail here.
    EXPECT_EQ(bytes.capacity(), bytes.size());
    auto back = Message::decode(bytes);
    // Has to be an ASSERT, because the next line dereferences back. It leaves the whole test, so
    // the rows after a failed decode don't run.
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.message);
  }
}

TEST(ProtocolEncode, FileHeaderAndRendezvous) {
  FileHeader header{.transfer_id = 1, .name = "x.txt", .size = 1000, .folder = "d/e"};
  // The size 1000 becomes e8 07: 0x68 + 7 * 128 = 104 + 896. clipboard_group is zero and so leaves
  // no bytes between size and folder.
  EXPECT_EQ(to_hex(header.encode_to_vec()), "08 01 12 05 78 2e 74 78 74 18 e8 07 2a 03 64 2f 65");
  // A header has no payload choice to record, so with all fields at default nothing is left to
  // write.
  EXPECT_TRUE(FileHeader{}.encode_to_vec().empty());

  // The port 21117 takes three varint bytes, fd a4 01: 125 + 36 * 128 + 1 * 16384. The record
  // length 0f = 15 is 11 bytes for the address field and 4 for the port field.
  rv::ServerMessage registered{rv::Registered{.public_addr = "1.2.3.4:5", .relay_port = 21117}};
  EXPECT_EQ(to_hex(registered.encode_to_vec()),
            "12 0f 0a 09 31 2e 32 2e 33 2e 34 3a 35 10 fd a4 01");
  // A default query still writes its key with length 0, and that alone tells the reader which
  // request was made. Without a payload the message is empty, as the check after it shows.
  rv::ClientMessage query{rv::PresenceQuery{}};
  EXPECT_EQ(to_hex(query.encode_to_vec()), "22 00");
  EXPECT_TRUE(rv::ClientMessage{}.encode_to_vec().empty());
}

// ---- decoding --------------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  const char* bytes;
  // Message{} here means success with no payload, which is not the same as an empty optional.
  std::optional<Message> want;  // nothing: the record must fail
  // Read only for rows that must fail. The empty default would match any error, since find("")
  // returns 0.
  const char* error_part = "";  // a text the error must contain
};

// Nests the groups fully: groups(2) is "9b 06 9b 06 9c 06 9c 06 ". The bytes 9b 06 are 27 + 6 *
// 128 = 795 = 99 * 8 + 3, and 9c 06 is one more, wire type 4. The trailing space is harmless
// because hex drops it.
std::string groups(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "9b 06 ";  // start group 99
  for (int i = 0; i < depth; ++i) s += "9c 06 ";  // end group 99
  return s;
}

// Covers skipping of unknown fields, malformed input, and repeated fields. Many of the skipping
// rows end with "aa 01 00", an empty chat message, to prove that reading resumes at the right byte
// after the skipped part.
TEST(ProtocolDecode, Rules) {
  // These strings must stay alive as long as cases, since the rows keep only the pointers from
  // c_str(). The pair marks the limit: 100 nested groups are accepted and 101 are refused.
  const std::string deep_ok = groups(100) + "aa 01 00";
  const std::string too_deep = groups(101) + "aa 01 00";
  // Repeated payloads of the same kind merge: in "same kind merges" device_id goes from a to b and
  // the version from 6 to 7, os is added, and the address lists join to x, y. A payload of another
  // kind discards the earlier one. On the error side, "80 80 80 80 10" is a key of 16 * 2^28 =
  // 2^32, one past the 32-bit range, and "02 00" is field 0 with wire type 2. Unknown kind numbers
  // such as 9 are kept, not refused.
  const std::vector<DecodeCase> cases = {
      {"empty input", "", Message{}},
      {"unknown varint field skipped", "98 06 01 aa 01 03 0a 01 61", msg(ChatMessage{.text = "a"})},
      {"unknown fixed64 field skipped", "99 06 01 02 03 04 05 06 07 08 aa 01 00", msg(ChatMessage{})},
      {"unknown fixed32 field skipped", "9d 06 01 02 03 04 aa 01 00", msg(ChatMessage{})},
      {"unknown length-delimited field skipped", "9a 06 02 ff ff aa 01 00", msg(ChatMessage{})},
      {"unknown group skipped", "9b 06 08 01 a3 06 12 01 78 a4 06 9c 06 aa 01 00", msg(ChatMessage{})},
      {"unused member number skipped", "22 02 08 01", Message{}},
      {"unknown field inside a payload", "c2 02 04 38 05 08 03", msg(Control{.kind = 3})},
      {"groups nested 100 deep", deep_ok.c_str(), msg(ChatMessage{})},
      {"groups nested 101 deep", too_deep.c_str(), std::nullopt, "nesting"},
      {"wire type 6", "9e 06 00", std::nullopt, "wire type 6"},
      {"wire type 7", "9f 06 00", std::nullopt, "wire type 7"},
      {"field number 0", "02 00", std::nullopt, "field number 0"},
      {"key above 32 bits", "80 80 80 80 10", std::nullopt, "above 32 bits"},
      {"varint longer than ten bytes", "98 06 ff ff ff ff ff ff ff ff ff ff 01", std::nullopt, "varint"},
      {"varint cut short", "98 06 ff", std::nullopt, "end of input"},
      {"length past the input", "aa 01 05 0a 01", std::nullopt, "runs past"},
      {"known field with the wrong wire type", "0a 02 08 01", std::nullopt,
       "Message.payload: Hello.device_id: wrong wire type 0"},
      {"payload with the wrong wire type", "c0 02 00", std::nullopt, "Message.payload: wrong wire type"},
      {"float cut short", "52 03 15 00 00", std::nullopt, "MouseEvent.x"},
      {"invalid UTF-8", "0a 04 0a 02 c3 28", std::nullopt,
       "failed to decode Message: Message.payload: Hello.device_id: string is not valid UTF-8"},
      {"surrogate in UTF-8", "0a 05 0a 03 ed a0 80", std::nullopt, "UTF-8"},
      {"overlong UTF-8", "0a 04 0a 02 c0 80", std::nullopt, "UTF-8"},
      {"end group without start", "9c 06", std::nullopt, "without its start"},
      {"group never ended", "9b 06 08 01", std::nullopt, "not ended"},
      {"group ended by another number", "9b 06 a4 06", std::nullopt, "inside group"},
      {"other kind replaces the payload", "0a 03 0a 01 61 aa 01 03 0a 01 62", msg(ChatMessage{.text = "b"})},
      {"same kind merges", "0a 08 0a 01 61 32 01 78 20 06 0a 0b 1a 01 6d 32 01 79 20 07 0a 01 62",
       msg(Hello{.device_id = "b", .os = "m", .protocol_version = 7, .mac_addresses = {"x", "y"}})},
      {"second same kind keeps fields it lacks", "c2 02 02 08 03 c2 02 02 10 04",
       msg(Control{.kind = 3, .value = 4})},
      {"last scalar wins", "c2 02 04 08 01 08 02", msg(Control{.kind = 2})},
      {"unknown control kind kept", "c2 02 02 08 09", msg(Control{.kind = 9})},
      {"negative enum read back", "c2 02 0b 08 ff ff ff ff ff ff ff ff ff 01", msg(Control{.kind = -1})},
      {"nested record cut short", "a2 01 05 12 03 08 01", std::nullopt, "runs past"},
      {"clipboard text replaced by image", "a2 01 09 0a 01 61 12 04 08 01 10 02",
       msg(Clipboard{ClipboardImage{.width = 1, .height = 2}})},
      {"clipboard image members merge", "a2 01 08 12 02 08 01 12 02 10 02",
       msg(Clipboard{ClipboardImage{.width = 1, .height = 2}})},
      {"clipboard empty", "a2 01 00", msg(Clipboard{})},
      {"error inside a nested list", "1a 04 0a 02 2d 00", std::nullopt,
       "Message.payload: DisplayInfo.displays: Display.scale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector made by hex is gone after this statement, so the checks below also depend on the
    // decoded message owning its strings and bytes.
    auto got = Message::decode(hex(c.bytes));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      // gtest evaluates the streamed text only when the check fails, so *got is read just in the
      // case where a message really exists.
      ASSERT_FALSE(got) << "decoded to " << debug_text(*got);
      // Looks for a part of the text, so a row fixes the cause or the field path without tying
      // itself to the full wording.
      EXPECT_NE(got.error().to_string().find(c.error_part), std::string::npos)
          << got.error().to_string();
    }
  }
}

TEST(ProtocolDecode, FileHeaderAndRendezvous) {
  // No bytes at all is a valid record with every field at its default, the counterpart of the
  // empty encoding tested above.
  auto empty = FileHeader::decode({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, FileHeader{});
  // Field 2 with length 1 and the byte ff, which can't occur in UTF-8. The whole text is compared
  // here to fix the prefix and the field path for a record that is not a Message.
  auto bad = FileHeader::decode(hex("12 01 ff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "failed to decode FileHeader: FileHeader.name: string is not valid UTF-8");

  // Field 7 is unknown to this reader; the Registered after it is taken.
  auto server = rv::ServerMessage::decode(hex("38 01 12 03 0a 01 61"));
  ASSERT_TRUE(server) << server.error().to_string();
  EXPECT_EQ(*server, rv::ServerMessage{rv::Registered{.public_addr = "a"}});

  auto peer = rv::ServerMessage::decode(hex("1a 02 08 05"));
  ASSERT_TRUE(peer);
  // std::get throws if the payload is another alternative, so this line also checks that field 3
  // means PeerInfo. The reference points into peer, which has to outlive it.
  const auto& info = std::get<rv::PeerInfo>(*peer->payload);
  EXPECT_EQ(info.request_id, 5u);
  EXPECT_TRUE(info.lan_addrs.empty());
  // The port was not sent and reads as 0, which relay() reports as no relay.
  EXPECT_EQ(info.relay(), std::nullopt);

  // Decoding succeeds here without a payload, so success alone does not permit reading *payload.
  auto none = rv::ServerMessage::decode({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->payload);

  // 2a opens field 5, the Error record, and 10 is field 2 as a varint, where message needs
  // length-delimited text.
  auto wrong = rv::ServerMessage::decode(hex("2a 02 10 01"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("ServerMessage.payload: Error.message: wrong wire type"),
            std::string::npos)
      << wrong.error().to_string();
}

// Records keep kind as a raw number, and known_kind turns it into the enum or nothing. For each
// record type the first number past the end is tested, such as 7 for Control and 5 for HostAction;
// negative numbers give nothing as well.
TEST(ProtocolDecode, KnownKinds) {
  EXPECT_EQ(Control{.kind = 3}.known_kind(), ControlKind::Disconnect);
  EXPECT_EQ(Control{.kind = 5}.known_kind(), ControlKind::PrivacyState);
  EXPECT_EQ(Control{.kind = 6}.known_kind(), ControlKind::AskingUser);
  EXPECT_EQ(Control{.kind = 7}.known_kind(), std::nullopt);
  EXPECT_EQ(Control{.kind = 9}.known_kind(), std::nullopt);
  EXPECT_EQ(Control{.kind = -1}.known_kind(), std::nullopt);
  EXPECT_EQ(HostAction{.kind = 0}.known_kind(), HostActionKind::SecureAttention);
  EXPECT_EQ(HostAction{.kind = 4}.known_kind(), HostActionKind::PrivacyOff);
  EXPECT_EQ(HostAction{.kind = 5}.known_kind(), std::nullopt);
  EXPECT_EQ(HostAction{.kind = -2}.known_kind(), std::nullopt);
  EXPECT_EQ(Recording{.kind = 5}.known_kind(), RecordingKind::Stopped);
  EXPECT_EQ(Recording{.kind = 6}.known_kind(), std::nullopt);
  EXPECT_EQ(MouseEvent{.kind = 3}.known_kind(), MouseEventKind::Wheel);
  EXPECT_EQ(MouseEvent{.kind = 4}.known_kind(), std::nullopt);
}

TEST(ProtocolDecode, RelayPort) {
  // Zero stands for no port, so the accepted range is 1 to 65535.
  EXPECT_EQ(rv::relay_udp_port(0), std::nullopt);
  EXPECT_EQ(rv::relay_udp_port(1), 1);
  EXPECT_EQ(rv::relay_udp_port(21117), 21117);
  EXPECT_EQ(rv::relay_udp_port(65535), 65535);
  EXPECT_EQ(rv::relay_udp_port(65536), std::nullopt);
  // 86653 cut to 16 bits would be 21117, a plausible port. The check proves that the range is
  // tested before any narrowing.
  EXPECT_EQ(rv::relay_udp_port(65536 + 21117), std::nullopt);
  EXPECT_EQ(rv::relay_udp_port(0xffffffffu), std::nullopt);
  // relay() on the records must follow the same rule: 70000 gives nothing, not the 4464 that
  // narrowing would leave.
  EXPECT_EQ((rv::IncomingConnection{.relay_port = 70000}.relay()), std::nullopt);
  EXPECT_EQ((rv::Registered{.relay_port = 443}.relay()), 443);
}

// ---- debug text ------------------------------------------------------------------------------

TEST(ProtocolDebugText, Forms) {
  // The outer name is the payload alternative and the inner one the record type, so Mouse wraps
  // MouseEvent. A known kind prints by name and an unknown one as its number. Whole floats keep
  // ".0", while 1e20 and 1e-7 use an exponent. Quotes, backslashes and control characters are
  // escaped. A two-factor code is hidden when it is set but shows as "" when empty, so a log still
  // tells whether one was given.
  const std::vector<std::pair<Payload, const char*>> cases = {
      {Control{.kind = 3}, "Control(Control { kind: Disconnect, value: 0 })"},
      {Control{.kind = 9}, "Control(Control { kind: 9, value: 0 })"},
      {Control{.kind = -1, .value = 7}, "Control(Control { kind: -1, value: 7 })"},
      {MouseEvent{.kind = 1, .x = 0.5f, .y = 1.0f, .button = 2, .wheel_dy = -1.5f},
       "Mouse(MouseEvent { kind: Down, x: 0.5, y: 1.0, button: 2, wheel_dx: 0.0, wheel_dy: -1.5 })"},
      {CursorPosition{.x = 0.1f, .y = 1e-7f, .visible = true},
       "Cursor(CursorPosition { x: 0.1, y: 1e-7, visible: true })"},
      {CursorPosition{.x = 1e20f, .y = 123456.0f}, "Cursor(CursorPosition { x: 1e20, y: 123456.0, visible: false })"},
      {Hello{.device_id = "123456789", .device_name = "a \"b\"\n\\", .os = "macos",
             .protocol_version = 7, .identity_public_key = {0, 255}, .mac_addresses = {"x", "y"}},
       "Hello(Hello { device_id: \"123456789\", device_name: \"a \\\"b\\\"\\n\\\\\", os: \"macos\", "
       "protocol_version: 7, identity_public_key: [0, 255], mac_addresses: [\"x\", \"y\"] })"},
      {Hello{}, "Hello(Hello { device_id: \"\", device_name: \"\", os: \"\", protocol_version: 0, "
                "identity_public_key: [], mac_addresses: [] })"},
      {Clipboard{}, "Clipboard(Clipboard { content: None })"},
      {Clipboard{ClipboardText{"hi"}}, "Clipboard(Clipboard { content: Some(Text(\"hi\")) })"},
      {Clipboard{ClipboardNote{"n"}}, "Clipboard(Clipboard { content: Some(Note(\"n\")) })"},
      {Clipboard{ClipboardImage{.width = 1, .height = 2, .png = {137}}},
       "Clipboard(Clipboard { content: Some(Image(ClipboardImage { width: 1, height: 2, png: [137] })) })"},
      {DisplayInfo{.displays = {Display{.id = 1, .name = "A", .width = 10, .height = 20, .scale = 2.0f}},
                   .active_display = 1},
       "DisplayInfo(DisplayInfo { displays: [Display { id: 1, name: \"A\", width: 10, height: 20, "
       "scale: 2.0, primary: false }], active_display: 1, control_allowed: false })"},
      {Recording{.kind = 4, .id = 3}, "Recording(Recording { kind: Stop, id: 3, save_on_host: false, "
                                     "saved_path: \"\", error: \"\" })"},
      {HostAction{.kind = 2}, "HostAction(HostAction { kind: Restart })"},
      {HostAction{.kind = 12}, "HostAction(HostAction { kind: 12 })"},
      {ChatMessage{.text = "\x01", .sent_at_ms = -3}, "Chat(ChatMessage { text: \"\\u{1}\", sent_at_ms: -3 })"},
      {TwoFactor{"123456"}, "TwoFactor(TwoFactor { code: <redacted> })"},
      {TwoFactor{}, "TwoFactor(TwoFactor { code: \"\" })"},
      {AuthConfirm{{1, 2}}, "AuthConfirm(AuthConfirm { mac: [1, 2] })"},
  };
  for (const auto& [payload, text] : cases) EXPECT_EQ(debug_text(payload), text);
  // Formatting a payload with fmt must give the same text as debug_text, so log lines and direct
  // calls agree.
  EXPECT_EQ(fmt::format("got {}", Payload{Control{.kind = 3}}),
            "got Control(Control { kind: Disconnect, value: 0 })");
  // A Message prints as its optional payload, None or Some(...), without a wrapper name of its
  // own.
  EXPECT_EQ(debug_text(Message{}), "None");
  EXPECT_EQ(debug_text(msg(AudioState{true})), "Some(AudioState(AudioState { mic_on: true }))");
  EXPECT_EQ(debug_text(FileHeader{.transfer_id = 2, .name = "f"}),
            "FileHeader { transfer_id: 2, name: \"f\", size: 0, clipboard_group: 0, folder: \"\" }");
}

TEST(ProtocolDebugText, Rendezvous) {
  EXPECT_EQ(rv::debug_text(rv::ServerPayload{rv::Registered{.public_addr = "192.0.2.1:21118"}}),
            "Registered(Registered { public_addr: \"192.0.2.1:21118\", relay_port: 0 })");
  // The token bytes must not reach the text, not even their count, while the other fields stay
  // readable.
  EXPECT_EQ(rv::debug_text(rv::ServerPayload{rv::PeerInfo{.request_id = 1, .token = {1, 2, 3}, .relay_port = 9}}),
            "Peer(PeerInfo { request_id: 1, public_addr: \"\", lan_addrs: [], token: <redacted>, "
            "relay_port: 9, device_name: \"\" })");
  EXPECT_EQ(rv::debug_text(rv::ServerPayload{rv::Error{.request_id = 4, .message = "no such device"}}),
            "Error(Error { request_id: 4, message: \"no such device\" })");
  EXPECT_EQ(rv::debug_text(rv::ClientPayload{rv::PresenceQuery{.request_id = 2, .device_ids = {"1"}}}),
            "PresenceQuery(PresenceQuery { request_id: 2, device_ids: [\"1\"] })");
  // The nonce is printed in full, unlike the token. The inner braces build the byte list and the
  // outer ones the record.
  EXPECT_EQ(fmt::format("unexpected server message {}", rv::ServerPayload{rv::RegisterChallenge{{7}}}),
            "unexpected server message Challenge(RegisterChallenge { nonce: [7] })");
}

}  // namespace
}  // namespace tervalon::protocol
