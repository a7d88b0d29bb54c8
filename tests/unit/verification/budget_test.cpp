// The per-client burst budget: allowed, refused and banned charges, reset and the stale sweep.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "verification/burst_budget.h"

namespace quarrow::verification {
namespace {

using std::chrono::seconds;
using testing::DayStart;
using testing::FakeClock;

TEST(Budget, DefaultSequenceRefusesPast100AndBansAt151) {
  FakeClock clock(DayStart(10));
  BudgetTracker t;
  for (int i = 1; i <= 152; ++i) {
    const BudgetTracker::Charge c = t.ConsumeChallenge("192.0.2.1", 100, 150);
    EXPECT_EQ(c.allowed, i <= 100 || i == 152) << "charge " << i;
    EXPECT_EQ(c.banned, i == 151) << "charge " << i;
    if (i == 151) {
      EXPECT_EQ(t.GetEntryCount(), 0);  // the ban removed the entry
    }
  }
  EXPECT_EQ(t.GetEntryCount(), 1);  // the 152nd started afresh
  // Another client has a budget of its own.
  EXPECT_TRUE(t.ConsumeChallenge("2001:db8::/56", 100, 150).allowed);
  EXPECT_EQ(t.GetEntryCount(), 2);
}

TEST(Budget, ResetOnSuccessStartsAgain) {
  FakeClock clock(DayStart(11));
  BudgetTracker t;
  t.ResetOnSuccess("nobody");  // no entry: nothing happens
  EXPECT_EQ(t.GetEntryCount(), 0);
  for (int i = 0; i < 3; ++i) t.ConsumeChallenge("k", 2, 10);
  EXPECT_FALSE(t.ConsumeChallenge("k", 2, 10).allowed);
  t.ResetOnSuccess("k");
  EXPECT_EQ(t.GetEntryCount(), 0);
  EXPECT_TRUE(t.ConsumeChallenge("k", 2, 10).allowed);
}

TEST(Budget, RefusedChargesKeepTheEntryAliveUntilTheCooldown) {
  FakeClock clock(DayStart(12));
  BudgetTracker t;
  for (int i = 0; i < 101; ++i) t.ConsumeChallenge("busy", 100, 150);
  t.ConsumeChallenge("quiet", 100, 150);
  FakeClock::Advance(seconds(500));
  EXPECT_FALSE(t.ConsumeChallenge("busy", 100, 150).allowed);  // refused, but seen now
  FakeClock::Advance(seconds(100));
  // "quiet" was seen exactly 600 s ago: not older than the cooldown yet.
  EXPECT_EQ(t.CleanupStale(seconds(600)), 0);
  FakeClock::Advance(seconds(1));
  EXPECT_EQ(t.CleanupStale(seconds(600)), 1);
  EXPECT_EQ(t.GetEntryCount(), 1);
  // "busy" is still counted: its next charge is the 103rd, refused.
  EXPECT_FALSE(t.ConsumeChallenge("busy", 100, 150).allowed);
  FakeClock::Advance(seconds(601));
  EXPECT_EQ(t.CleanupStale(seconds(600)), 1);
  EXPECT_EQ(t.GetEntryCount(), 0);
}

// Each charge sees its own count, and a client's first charges racing to create its entry
// create exactly one: exactly the budget is allowed.
TEST(Budget, ConcurrentChargesAllowExactlyTheBudget) {
  FakeClock clock(DayStart(13));
  BudgetTracker t;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 40; ++j) {
        if (t.ConsumeChallenge("shared", 100, 1000).allowed) allowed.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 100);
  EXPECT_EQ(t.GetEntryCount(), 1);
}

}  // namespace
}  // namespace quarrow::verification
