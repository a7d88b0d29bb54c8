#include "metrics/sharded_counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/fnv.h"

namespace quarrow::metrics {
namespace {

TEST(ShardedCounters, ShardIsTheLowFiveBitsOfFnv1a) {
  for (std::string_view key : {"", "z", "z:DE", "req:z:http://127.0.0.1:8080", "hit:zone"}) {
    EXPECT_EQ(shardedCounters::ShardOf(key), Fnv1a32(key) % 32) << key;
  }
  EXPECT_EQ(shardedCounters::ShardOf("a"), 0xe40c292cu & 31);  // FNV-1a("a") = 0xe40c292c
}

TEST(ShardedCounters, SnapshotKeepsAndTakeEmpties) {
  shardedCounters c;
  c.Inc("a");
  c.Inc("a");
  c.Add("b", 40);
  c.Add("b", 2);
  EXPECT_EQ(c.Snapshot(), (CountTable{{"a", 2}, {"b", 42}}));
  EXPECT_EQ(c.Snapshot(), (CountTable{{"a", 2}, {"b", 42}}));
  auto taken = c.Take();
  EXPECT_EQ(CountTable(taken.begin(), taken.end()), (CountTable{{"a", 2}, {"b", 42}}));
  EXPECT_TRUE(c.Snapshot().empty());
  EXPECT_TRUE(c.Take().empty());
}

// A writer keeps a key's cell and counts into it across takes; the key's text is read once.
TEST(ShardedCounters, AKeptCellCountsIntoEveryLaterTake) {
  shardedCounters c;
  CountCell& kept = c.Cell("req:z:http://o");
  EXPECT_EQ(&kept, &c.Cell("req:z:http://o"));
  kept += 3;
  c.Inc("req:z:http://o");
  EXPECT_EQ(c.Snapshot(), (CountTable{{"req:z:http://o", 4}}));
  auto first = c.Take();
  EXPECT_EQ(CountTable(first.begin(), first.end()), (CountTable{{"req:z:http://o", 4}}));
  // Untouched since the take: nothing to report, though the cell is still there.
  EXPECT_TRUE(c.Take().empty());
  kept += 2;
  auto second = c.Take();
  EXPECT_EQ(CountTable(second.begin(), second.end()), (CountTable{{"req:z:http://o", 2}}));
}

// Writers and takers race: every increment must be taken exactly once.
TEST(ShardedCounters, ConcurrentTakesMoveEveryCountExactlyOnce) {
  shardedCounters c;
  constexpr int kWriters = 4, kPerWriter = 20000;
  const std::vector<std::string> keys = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"};
  std::atomic<bool> writing{true};
  std::atomic<uint64_t> taken{0};
  auto take = [&] {
    while (writing.load()) {
      for (const auto& [k, n] : c.Take()) taken += n;
    }
  };
  std::thread t1(take), t2(take);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) c.Inc(keys[(i + w) % keys.size()]);
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  t1.join();
  t2.join();
  for (const auto& [k, n] : c.Take()) taken += n;
  EXPECT_EQ(taken.load(), uint64_t{kWriters} * kPerWriter);
}

}  // namespace
}  // namespace quarrow::metrics
