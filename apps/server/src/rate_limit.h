#pragma once

#include <algorithm>
#include <chrono>

#include "clock.h"

namespace tervalon::server {

// Token bucket: `burst` requests at once, refilled at `per_second`.
class TokenBucket {
 public:
  TokenBucket(double per_second, double burst, Clock::time_point now)
      : rate_(per_second), burst_(burst), tokens_(burst), last_(now) {}

  bool take(Clock::time_point now, double amount = 1.0) {
    refill(now);
    if (tokens_ < amount) return false;
    tokens_ -= amount;
    return true;
  }

  // Back at its burst: forgetting it changes nothing.
  bool full(Clock::time_point now) {
    refill(now);
    return tokens_ >= burst_;
  }

 private:
  void refill(Clock::time_point now) {
    if (now > last_) {
      double elapsed = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
      last_ = now;
    }
  }

  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace tervalon::server
