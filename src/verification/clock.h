// The wall clock of the verification state: sessions, budgets, verified clients and cookie days
// all read it here, so tests can stand at any instant.
#pragma once

#include <chrono>
#include <cstdint>

namespace quarrow::verification {

using Clock = std::chrono::system_clock;

Clock::time_point Now();
inline int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t NowUnix() { return UnixSeconds(Now()); }

namespace detail {
using ClockFn = Clock::time_point (*)();
// nullptr restores the system clock.
void SetClock(ClockFn clock);
}  // namespace detail

}  // namespace quarrow::verification
