// The cache's background task: expiry cleanup, eviction check and proactive revalidation, each on
// its own period, one job at a time on the control thread.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "cache/cache.h"
#include "net/asio.h"

namespace quarrow::cachectl {

inline constexpr std::chrono::seconds kCleanupPeriod{300};
inline constexpr std::chrono::seconds kEvictionPeriod{60};
inline constexpr std::chrono::seconds kRevalidationPeriod{300};

struct PeriodicJob {
  std::chrono::steady_clock::duration period;
  std::function<awaitable<void>()> run;
};

// Runs the jobs for ever, each first one period after the start. A job runs to completion before
// any other starts, so a long job delays the rest: a job that fell due meanwhile runs once it
// ends, and further ticks it missed are dropped.
awaitable<void> runJobs(std::vector<PeriodicJob> jobs);

// The three jobs over `cache`; the revalidation settings are read from the configuration at every
// tick.
awaitable<void> cleanupLoop(cache::Cache& cache);

// Starts cleanupLoop on the control thread; it has no way to stop.
void StartCacheMaintenance(cache::Cache& cache);

}  // namespace quarrow::cachectl
