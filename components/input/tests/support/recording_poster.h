#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "tervalon/input/injector.h"

namespace tervalon::input::testing {

// Keeps every posted event; fails on request.
struct PostLog {
  std::vector<InjectedEvent> events;
  std::optional<InputError> fail_with;
};

class RecordingPoster final : public EventPoster {
 public:
  explicit RecordingPoster(std::shared_ptr<PostLog> log) : log_(std::move(log)) {}
  std::expected<void, InputError> post(const InjectedEvent& event) override {
    // A refused event is not recorded.
    if (log_->fail_with) return std::unexpected(*log_->fail_with);
    log_->events.push_back(event);
    return {};
  }

 private:
  std::shared_ptr<PostLog> log_;
};

// A clock that moves only when told.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  Clock clock() const {
    // Captures the pointer and not the time, so clocks already handed out follow later advances.
    return [now = now] { return *now; };
  }
  void advance(std::chrono::milliseconds d) const { *now += d; }
};

}  // namespace tervalon::input::testing
