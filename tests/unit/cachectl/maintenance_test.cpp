// The maintenance task's scheduling: one job at a time, and ticks missed during a long job are
// dropped instead of being run in a burst afterwards.
#include <gtest/gtest.h>

#include "cachectl/maintenance.h"
#include "net/asio.h"

namespace quarrow::cachectl {
namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

TEST(RunJobs, OneJobAtATimeAndMissedTicksDropped) {
  asio::io_context io;
  bool busy = false;
  bool overlapped = false;
  std::vector<steady::time_point> quick_runs;
  steady::time_point long_run_end{};
  std::vector<PeriodicJob> jobs;
  jobs.push_back({milliseconds(10), [&]() -> awaitable<void> {
                    overlapped |= busy;
                    quick_runs.push_back(steady::now());
                    co_return;
                  }});
  // The first run of this job takes 30 ticks of the other.
  jobs.push_back({milliseconds(50), [&]() -> awaitable<void> {
                    overlapped |= busy;
                    if (long_run_end != steady::time_point{}) co_return;
                    busy = true;
                    asio::steady_timer t(io, milliseconds(300));
                    co_await t.async_wait(asio::use_awaitable);
                    busy = false;
                    long_run_end = steady::now();
                  }});
  asio::co_spawn(io, runJobs(std::move(jobs)), asio::detached);
  io.run_for(milliseconds(600));

  EXPECT_FALSE(overlapped);
  ASSERT_NE(long_run_end, steady::time_point{});
  // Right after the long run: the tick that fell due meanwhile once, perhaps the next beat too;
  // never the thirty that were missed.
  size_t burst = 0;
  for (auto t : quick_runs) burst += t >= long_run_end && t < long_run_end + milliseconds(5);
  EXPECT_GE(burst, 1u);
  EXPECT_LE(burst, 2u);
}

}  // namespace
}  // namespace quarrow::cachectl
