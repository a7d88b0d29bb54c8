/*
 * Routes every verification time read through a replaceable function pointer, falling back to the
 * system clock while none is installed.
 */
#include "verification/clock.h"

#include <atomic>

namespace quarrow::verification {
namespace {
std::atomic<detail::ClockFn> g_clock{nullptr};
}  // namespace

Clock::time_point Now() {
  detail::ClockFn clock = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : Clock::now();
}

namespace detail {
void SetClock(ClockFn clock) { g_clock.store(clock); }
}  // namespace detail

}  // namespace quarrow::verification
