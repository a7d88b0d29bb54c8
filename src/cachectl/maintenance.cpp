/*
 * Runs the cache's periodic maintenance: runJobs keeps one due time per job, sleeps on a single
 * timer until the earliest of them, runs that job to completion and then moves its due time
 * forward on the job's own beat. cleanupLoop builds the three jobs (expiry cleanup, eviction check
 * and, when enabled, proactive revalidation), and StartCacheMaintenance spawns it detached on the
 * control executor, where nothing awaits it.
 */
#include "cachectl/maintenance.h"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "cachectl/revalidation.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "process/control.h"

namespace quarrow::cachectl {

awaitable<void> runJobs(std::vector<PeriodicJob> jobs) {
  using steady = std::chrono::steady_clock;
  if (jobs.empty()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  steady::time_point start = steady::now();
  std::vector<steady::time_point> due;
  for (const auto& job : jobs) due.push_back(start + job.period);
  for (;;) {
    // On a tie min_element returns the lowest index, so the job earlier in the vector runs first.
    size_t first = static_cast<size_t>(std::min_element(due.begin(), due.end()) - due.begin());
    timer.expires_at(due[first]);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    steady::time_point now = steady::now();
    if (now < due[first]) continue;  // woken early (cancelled): wait again
    co_await jobs[first].run();
    // The next tick on the job's own beat after now: ticks missed while jobs ran are dropped.
    steady::duration period = jobs[first].period;
    // now is read when the timer fires, before the job runs, so lateness comes from the jobs ahead
    // of this one: with a period of 60 s, a due time of 60 s and a wake-up at 185 s, (125 / 60) +
    // 1 = 3, so the next due time is 240 s.
    due[first] += period * ((now - due[first]) / period + 1);
  }
}

awaitable<void> cleanupLoop(cache::Cache& cache) {
  std::vector<PeriodicJob> jobs;
  // The lambdas capture the cache by reference, so it has to outlive this loop, which never
  // returns.
  jobs.push_back({kCleanupPeriod, [&cache]() -> awaitable<void> {
                    cache.cleanup();
                    co_return;
                  }});
  jobs.push_back({kEvictionPeriod, [&cache]() -> awaitable<void> {
                    cache.checkEviction(metrics::ObserveCacheEvictionAge);
                    co_return;
                  }});
  jobs.push_back({kRevalidationPeriod, [&cache]() -> awaitable<void> {
                    const config::AppConfig& cfg = config::Get();
                    // The flag is read at each tick, so switching revalidation on or off takes
                    // effect at the next tick.
                    if (!cfg.GetRevalidateEnabled()) co_return;
                    co_await proactiveRevalidation(cache, RevalidationSettings::From(cfg));
                  }});
  co_await runJobs(std::move(jobs));
}

void StartCacheMaintenance(cache::Cache& cache) {
  asio::co_spawn(process::Control(), cleanupLoop(cache), asio::detached);
}

}  // namespace quarrow::cachectl
