#pragma once

// The records two peers exchange inside a session: one `Message` per control-stream frame and one
// `FileHeader` at the start of every file stream. Plain value types; the codec lives in codec.cpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tervalon/base/error.h"

namespace tervalon::protocol {

using Bytes = std::vector<std::uint8_t>;

// Enum fields travel and are stored as raw int32: a peer may send numbers we do not know.
enum class ControlKind : std::int32_t {
  SwitchDisplay = 0,
  SetQuality = 1,
  RequestKeyframe = 2,
  Disconnect = 3,
  FileAccess = 4,
  PrivacyState = 5,
  // Host to controller, before DisplayInfo, to controllers of version 8 or more: the sign-in is
  // now put to the host's user.
  AskingUser = 6,
};
enum class RecordingKind : std::int32_t {
  Request = 0,
  Accept = 1,
  Decline = 2,
  Started = 3,
  Stop = 4,
  Stopped = 5,
};
enum class HostActionKind : std::int32_t {
  SecureAttention = 0,
  LockScreen = 1,
  Restart = 2,
  PrivacyOn = 3,
  PrivacyOff = 4,
};
enum class MouseEventKind : std::int32_t {
  Move = 0,
  Down = 1,
  Up = 2,
  Wheel = 3,
};

// The known kind for a raw number, nothing for a number outside the list. Receivers act only on
// a known kind: an unknown number must never be taken for kind 0.
std::optional<ControlKind> known_control_kind(std::int32_t raw);
std::optional<RecordingKind> known_recording_kind(std::int32_t raw);
std::optional<HostActionKind> known_host_action_kind(std::int32_t raw);
std::optional<MouseEventKind> known_mouse_event_kind(std::int32_t raw);

struct Hello {
  std::string device_id;
  std::string device_name;
  std::string os;
  std::uint32_t protocol_version = 0;
  Bytes identity_public_key;
  std::vector<std::string> mac_addresses;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct AuthResult {
  bool ok = false;
  std::string reason;
  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};

struct Display {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 0;
  bool primary = false;
  friend bool operator==(const Display&, const Display&) = default;
};

struct DisplayInfo {
  std::vector<Display> displays;
  std::uint32_t active_display = 0;
  bool control_allowed = false;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct MouseEvent {
  std::int32_t kind = 0;  // MouseEventKind
  float x = 0;
  float y = 0;
  std::uint32_t button = 0;
  float wheel_dx = 0;
  float wheel_dy = 0;
  std::optional<MouseEventKind> known_kind() const { return known_mouse_event_kind(kind); }
  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct KeyEvent {
  std::string code;
  bool down = false;
  std::uint32_t modifiers = 0;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct TextInput {
  std::string text;
  friend bool operator==(const TextInput&, const TextInput&) = default;
};

// What the controller holds down; see proto/peer.proto.
struct HeldInput {
  std::vector<std::string> keys;
  std::vector<std::uint32_t> buttons;
  friend bool operator==(const HeldInput&, const HeldInput&) = default;
};

struct CursorPosition {
  float x = 0;
  float y = 0;
  bool visible = false;
  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

struct AudioState {
  bool mic_on = false;
  friend bool operator==(const AudioState&, const AudioState&) = default;
};

struct Recording {
  std::int32_t kind = 0;  // RecordingKind
  std::uint64_t id = 0;
  bool save_on_host = false;
  std::string saved_path;
  std::string error;
  std::optional<RecordingKind> known_kind() const { return known_recording_kind(kind); }
  friend bool operator==(const Recording&, const Recording&) = default;
};

struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes png;
  friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};

struct ClipboardFiles {
  std::uint64_t group_id = 0;
  std::vector<std::string> names;
  std::uint64_t total_size = 0;
  friend bool operator==(const ClipboardFiles&, const ClipboardFiles&) = default;
};

// The two string members of the clipboard oneof get types of their own so the variant can tell
// them apart.
struct ClipboardText {
  std::string text;
  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};
struct ClipboardNote {
  std::string text;
  friend bool operator==(const ClipboardNote&, const ClipboardNote&) = default;
};

// Members in member-number order: Text 1, Image 2, Files 3, Note 4.
using ClipboardContent = std::variant<ClipboardText, ClipboardImage, ClipboardFiles, ClipboardNote>;

struct Clipboard {
  std::optional<ClipboardContent> content;
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};

struct ChatMessage {
  std::string text;
  std::int64_t sent_at_ms = 0;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ListDir {
  std::uint64_t request_id = 0;
  std::string path;
  friend bool operator==(const ListDir&, const ListDir&) = default;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  std::string path;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct DirListing {
  std::uint64_t request_id = 0;
  std::string path;
  std::string parent;
  std::vector<DirEntry> entries;
  std::string error;
  friend bool operator==(const DirListing&, const DirListing&) = default;
};

struct FileRequest {
  std::uint64_t transfer_id = 0;
  std::string path;
  friend bool operator==(const FileRequest&, const FileRequest&) = default;
};

struct FileResult {
  std::uint64_t transfer_id = 0;
  bool ok = false;
  std::string error;
  std::string saved_as;
  std::uint64_t clipboard_group = 0;
  friend bool operator==(const FileResult&, const FileResult&) = default;
};

struct FileCancel {
  std::uint64_t transfer_id = 0;
  friend bool operator==(const FileCancel&, const FileCancel&) = default;
};

struct Control {
  std::int32_t kind = 0;  // ControlKind
  std::uint32_t value = 0;
  std::optional<ControlKind> known_kind() const { return known_control_kind(kind); }
  friend bool operator==(const Control&, const Control&) = default;
};

struct Notice {
  std::string text;
  bool fatal = false;
  bool toast = false;
  friend bool operator==(const Notice&, const Notice&) = default;
};

struct HostAction {
  std::int32_t kind = 0;  // HostActionKind
  std::optional<HostActionKind> known_kind() const { return known_host_action_kind(kind); }
  friend bool operator==(const HostAction&, const HostAction&) = default;
};

struct AuthRequest {
  Bytes spake;
  friend bool operator==(const AuthRequest&, const AuthRequest&) = default;
};

struct AuthConfirm {
  Bytes mac;
  friend bool operator==(const AuthConfirm&, const AuthConfirm&) = default;
};

struct AuthRetry {
  std::string params;
  friend bool operator==(const AuthRetry&, const AuthRetry&) = default;
};

struct TwoFactor {
  std::string code;
  friend bool operator==(const TwoFactor&, const TwoFactor&) = default;
};

// The payload kinds in member-number order (1, 2, 3, 10-16, 20, 21, 30-34, 40-42, 50-53).
using Payload =
    std::variant<Hello, AuthResult, DisplayInfo, MouseEvent, KeyEvent, TextInput, CursorPosition,
                 AudioState, Recording, HeldInput, Clipboard, ChatMessage, ListDir, DirListing, FileRequest,
                 FileResult, FileCancel, Control, Notice, HostAction, AuthRequest, AuthConfirm,
                 AuthRetry, TwoFactor>;

// One record of a control stream. Without payload it encodes to zero bytes.
struct Message {
  std::optional<Payload> payload;

  std::vector<std::uint8_t> encode_to_vec() const;
  static Result<Message> decode(std::span<const std::uint8_t> bytes);
  friend bool operator==(const Message&, const Message&) = default;
};

// The first record of every file stream.
struct FileHeader {
  std::uint64_t transfer_id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t clipboard_group = 0;
  std::string folder;

  std::vector<std::uint8_t> encode_to_vec() const;
  static Result<FileHeader> decode(std::span<const std::uint8_t> bytes);
  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

// The kind name of a payload ("Hello", "Mouse", "Chat", ...).
std::string_view kind_name(const Payload& payload);

// Debug text for logs and error texts, such as
// `Control(Control { kind: Disconnect, value: 0 })`. Secret fields (a two-factor code) show as
// <redacted> unless empty.
std::string debug_text(const Payload& payload);
// `Some(<payload>)` or `None`.
std::string debug_text(const Message& message);
std::string debug_text(const FileHeader& header);

}  // namespace tervalon::protocol

template <>
struct fmt::formatter<tervalon::protocol::Payload> : fmt::formatter<std::string_view> {
  auto format(const tervalon::protocol::Payload& p, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tervalon::protocol::debug_text(p), ctx);
  }
};
template <>
struct fmt::formatter<tervalon::protocol::Message> : fmt::formatter<std::string_view> {
  auto format(const tervalon::protocol::Message& m, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tervalon::protocol::debug_text(m), ctx);
  }
};
