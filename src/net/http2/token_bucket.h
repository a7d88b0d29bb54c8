// A token bucket over a monotonic clock: `burst` tokens at most, refilled at `rate` per second.
#pragma once

#include <algorithm>
#include <chrono>

namespace quarrow::net::http2 {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double burst, double rate, Clock::time_point now)
      : burst_(burst), rate_(rate), tokens_(burst), last_(now) {}

  // Takes one token; false when the bucket is empty.
  bool Take(Clock::time_point now) {
    refill(now);
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

  double tokens() const { return tokens_; }

 private:
  void refill(Clock::time_point now) {
    if (now <= last_) return;
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }

  double burst_;
  double rate_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace quarrow::net::http2
