#include "tervalon/protocol/peer.h"

namespace tervalon::protocol {

std::optional<ControlKind> known_control_kind(std::int32_t raw) {
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<ControlKind>(raw);
}
std::optional<RecordingKind> known_recording_kind(std::int32_t raw) {
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<RecordingKind>(raw);
}
std::optional<HostActionKind> known_host_action_kind(std::int32_t raw) {
  if (raw < 0 || raw > 4) return std::nullopt;
  return static_cast<HostActionKind>(raw);
}
std::optional<MouseEventKind> known_mouse_event_kind(std::int32_t raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<MouseEventKind>(raw);
}

}  // namespace tervalon::protocol
