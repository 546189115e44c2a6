#pragma once

// The host's events as the page sees them ("host-event"), and the count of failed sign-ins that
// renews the one-time password.

#include <chrono>
#include <deque>
#include <map>
#include <optional>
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

// The wrong passwords of the last 600 s, oldest first: per source (as the host's sign-in limits
// key them) and from all sources, and when they last renewed the one-time password.
struct FailedSignIns {
  static constexpr std::size_t kMaxSources = 65536;
  std::map<std::string, std::deque<HostClock::TimePoint>> per_source;
  std::deque<HostClock::TimePoint> times;
  std::optional<HostClock::TimePoint> renewed;
};

// The host's event callback: one "host-event" per event. A wrong password that brings one
// source's count to kFailedSignInLimit, or the count of all to kFailedSignInsInAll, first renews
// the one-time password and emits {"kind": "passwordChanged", "reason": why}, unless it was
// renewed so less than kRenewalGap ago. Wrong two-factor codes are not guesses at it.
session::host::EventFn host_event_handler(
    std::shared_ptr<const HostEnv> env, std::shared_ptr<shell::Locked<FailedSignIns>> failed,
    std::shared_ptr<shell::Locked<std::string>> temp_password);

}  // namespace tervalon::desktop::bridge
