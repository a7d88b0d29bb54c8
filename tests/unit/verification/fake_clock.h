// A wall clock the test moves by hand, installed for the verification state.
#pragma once

#include <atomic>
#include <chrono>

#include "verification/clock.h"

namespace quarrow::verification::testing {

class FakeClock {
 public:
  // Starts at `start`; every fixture picks its own instant, far from the others, so the
  // process-wide windows and records of one test never reach into another.
  explicit FakeClock(Clock::time_point start) {
    now_.store(start);
    detail::SetClock([] { return now_.load(); });
  }
  ~FakeClock() { detail::SetClock(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  static void Set(Clock::time_point t) { now_.store(t); }
  static void Advance(Clock::duration d) { now_.store(now_.load() + d); }
  static Clock::time_point Get() { return now_.load(); }

 private:
  static inline std::atomic<Clock::time_point> now_{};
};

// Midnight UTC of `day` days since 1970-01-01, plus `seconds`.
inline Clock::time_point DayStart(int64_t day, int64_t seconds = 0) {
  return Clock::time_point(std::chrono::seconds(day * 86400 + seconds));
}

}  // namespace quarrow::verification::testing
