#pragma once

// The host's events as the page sees them ("host-event"), and the count of failed sign-ins that
// renews the one-time password.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "session_bridge/host_env.h"
#include "state/locked.h"
#include "tervalon/services/file_service.h"
#include "tervalon/session/host.h"
#include "tervalon/services/recording.h"

namespace tervalon::desktop::bridge {

// Text that is valid UTF-8: each byte that does not belong to a valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// {"kind": "started"|"progress"|"finished"|"failed", ...}
Json transfer_dto(const session::TransferEvent& event);
// {"kind": "requested"|"declined"|"started"|"stopped", ...}; the three results of "stopped" are
// always present, null when absent.
Json recording_dto(const session::RecordingEvent& event);
// One HostEvent as its "host-event" payload.
Json host_ui_event(const session::host::HostEvent& event);

// The times of the failed sign-ins of the last 600 s, oldest first.
struct FailedSignIns {
  std::deque<HostClock::TimePoint> times;
};

// The host's event callback: one "host-event" per event; the fifth failed sign-in within 600 s
// first renews the one-time password and emits {"kind": "passwordChanged"}.
session::host::EventFn host_event_handler(
    std::shared_ptr<const HostEnv> env, std::shared_ptr<shell::Locked<FailedSignIns>> failed,
    std::shared_ptr<shell::Locked<std::string>> temp_password);

}  // namespace tervalon::desktop::bridge
