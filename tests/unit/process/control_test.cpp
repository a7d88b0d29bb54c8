/*
 * Checks that, after StartControl, Every runs its callback repeatedly on a thread other than the
 * caller's. Runs must stop after Stop() or when the returned handle is destroyed.
 */
#include "process/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quarrow::process {
namespace {

using namespace std::chrono_literals;

// Polls up to 400 times at 5 ms, about two seconds, then returns the final check so a late success
// still counts.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(Control, PeriodicTaskRunsOnTheControlThreadUntilStopped) {
  StartControl();
  std::atomic<int> runs{0};
  // Starts true and flips only if a run happens on the test thread.
  std::atomic<bool> off_caller{true};
  const auto caller = std::this_thread::get_id();
  auto task = Every(10ms, [&] {
    if (std::this_thread::get_id() == caller) off_caller = false;
    ++runs;
  });
  ASSERT_TRUE(waitFor([&] { return runs.load() >= 3; }));
  task->Stop();
  std::this_thread::sleep_for(30ms);  // a run already started may still finish
  const int after_stop = runs.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(runs.load(), after_stop);
  EXPECT_TRUE(off_caller.load());
}

TEST(Control, DestroyingTheHandleStopsTheTask) {
  StartControl();
  std::atomic<int> runs{0};
  {
    auto task = Every(5ms, [&] { ++runs; });
    ASSERT_TRUE(waitFor([&] { return runs.load() >= 1; }));
  }
  // Allows time for a run already under way when the handle went out of scope; after that the
  // count must stay flat.
  std::this_thread::sleep_for(30ms);
  const int after = runs.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), after);
}

}  // namespace
}  // namespace quarrow::process
