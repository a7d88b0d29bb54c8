/*
 * Tests atomicmap::Map, a string-keyed map in which readers work on a published table snapshot and
 * writers publish a replacement table. Load returns the current snapshot, or null before anything
 * is published. Get, Keys, Values, Range, Read and Visit each read from a snapshot, and Set,
 * Delete, Update and Swap publish new ones. Threaded tests check that racing writers lose no key
 * and that readers never see a half-built table.
 */
#include "atomicmap/map.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarrow::atomicmap {
namespace {

using IntMap = Map<int>;

// A default map has no table. Every read reports empty and Range makes no call, yet the first Set
// works without any setup.
TEST(MapTest, NeverSetUpIsEmptyAndWritable) {
  IntMap m;
  EXPECT_FALSE(m.Get("a").has_value());
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_TRUE(m.Keys().empty());
  EXPECT_TRUE(m.Values().empty());
  EXPECT_EQ(m.Load(), nullptr);
  int calls = 0;
  // The comma expression counts the call, then returns true to keep walking.
  m.Range([&](const std::string&, int) { return ++calls, true; });
  EXPECT_EQ(calls, 0);

  m.Set("a", 1);
  EXPECT_EQ(m.Get("a"), 1);
  EXPECT_EQ(m.Len(), 1u);
}

TEST(MapTest, NewCopiesInitialAndCloneIsIndependent) {
  IntMap::Table initial{{"a", 1}, {"b", 2}};
  auto m = IntMap::New(&initial);
  // New copies the initial table, so changing the original afterwards has no effect on the map.
  initial["c"] = 3;
  EXPECT_EQ(m->Len(), 2u);

  // The clone and the original change independently afterwards.
  auto clone = m->Clone();
  clone->Set("d", 4);
  m->Delete("a");
  EXPECT_EQ(clone->Get("a"), 1);
  EXPECT_FALSE(m->Get("d").has_value());
  EXPECT_EQ(IntMap::New(nullptr)->Len(), 0u);
}

TEST(MapTest, SetDeleteAndDeleteMissing) {
  IntMap m;
  m.Set("a", 1);
  m.Set("a", 2);
  m.Set("b", 3);
  auto before = m.Load();
  // Deleting a missing key still publishes a snapshot, equal in content to the previous one.
  m.Delete("missing");
  EXPECT_NE(m.Load(), before);  // a new (equal) snapshot is published
  EXPECT_EQ(*m.Load(), *before);
  m.Delete("a");
  EXPECT_FALSE(m.Get("a").has_value());
  EXPECT_EQ(m.Get("b"), 3);
  auto keys = m.Keys();
  EXPECT_EQ(keys, std::vector<std::string>{"b"});
  EXPECT_EQ(m.Values(), std::vector<int>{3});
}

TEST(MapTest, HeldSnapshotStaysUnchangedAfterWrites) {
  IntMap m;
  m.Set("a", 1);
  // A held snapshot keeps its table alive and unchanged while later writes publish new ones.
  auto held = m.Load();
  m.Set("a", 2);
  m.Set("b", 3);
  m.Delete("a");
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ(held->at("a"), 1);
  EXPECT_EQ(m.Get("b"), 3);
}

TEST(MapTest, RangeStopsWhenAsked) {
  IntMap m;
  for (int i = 0; i < 10; ++i) m.Set("k" + std::to_string(i), i);
  int visits = 0;
  // Returning false ends the walk after the first entry. Map order is not fixed, so only the
  // number of visits is checked.
  m.Range([&](const std::string&, int) { return ++visits, false; });
  EXPECT_EQ(visits, 1);
  visits = 0;
  m.Range([&](const std::string&, int) { return ++visits, true; });
  EXPECT_EQ(visits, 10);
}

TEST(MapTest, RangeDoesNotSeeWritesMadeDuringTheWalk) {
  IntMap m;
  m.Set("a", 1);
  m.Set("b", 2);
  int visits = 0;
  // The walk covers the snapshot taken when Range started: the added "ax"/"bx" keys and the
  // deletions made during the walk do not change the two visits.
  m.Range([&](const std::string& k, int) {
    m.Set(k + "x", 0);
    m.Delete(k == "a" ? "b" : "a");
    return ++visits, true;
  });
  EXPECT_EQ(visits, 2);
}

TEST(MapTest, SwapReturnsOldContentsAndCopiesTheTable) {
  IntMap m;
  // On a map that never had a table, Swap returns null and installs the given table.
  EXPECT_EQ(m.Swap({{"x", 9}}), nullptr);
  m.Set("a", 1);
  IntMap::Table next{{"b", 2}, {"c", 3}};
  auto old = m.Swap(next);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(*old, (IntMap::Table{{"x", 9}, {"a", 1}}));
  // Editing "next" after the swap does not reach the map, so Swap installed a copy.
  next["d"] = 4;
  next.erase("b");
  EXPECT_EQ(*m.Load(), (IntMap::Table{{"b", 2}, {"c", 3}}));
}

TEST(MapTest, UpdateMayReplaceTheWholeTable) {
  IntMap m;
  m.Set("a", 1);
  // The callback receives a mutable table that becomes the next snapshot, so it may even clear
  // everything.
  m.Update([](IntMap::Table& t) {
    t.clear();
    t.emplace("z", 26);
  });
  EXPECT_EQ(*m.Load(), (IntMap::Table{{"z", 26}}));
}

TEST(MapTest, ConcurrentSetsOnDistinctKeysLoseNothing) {
  IntMap m;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kPerThread; ++i) m.Set(std::to_string(t) + ":" + std::to_string(i), i);
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads each setting 200 distinct keys must leave all 1600 keys.
  ASSERT_EQ(m.Len(), size_t{kThreads * kPerThread});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(m.Get(std::to_string(t) + ":" + std::to_string(i)), i);
    }
  }
}

// Readers running against a writer must always see a whole snapshot: both keys are written by one
// update with the same value, so a reader that sees them differ read a torn or freed table.
TEST(MapTest, ReadersSeeWholeSnapshotsWhileWritersPublish) {
  Map<std::shared_ptr<const int>> m;
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto s = m.Load();
        if (!s) continue;
        auto a = s->find("a");
        auto b = s->find("b");
        if (a == s->end() || b == s->end() || *a->second != *b->second) ++torn;
        auto v = m.Get("a");
        // Get reads its own, possibly newer, snapshot, so only presence and a non-negative value
        // are checked here.
        if (!v || **v < 0) ++torn;
      }
    });
  }
  for (int i = 0; i < 3000; ++i) {
    auto v = std::make_shared<const int>(i);
    // Both keys get the same pointer in one publish, so any whole snapshot holds equal values
    // under "a" and "b".
    m.Update([&](auto& t) {
      t["a"] = v;
      t["b"] = v;
    });
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(MapTest, ReadSeesOneSnapshotForSeveralLookups) {
  IntMap m;
  // Read passes null when nothing has been published.
  EXPECT_EQ(m.Read([](const IntMap::Table* t) { return t == nullptr; }), true);
  m.Set("a", 1);
  m.Set("b", 2);
  int sum = m.Read([&](const IntMap::Table* t) {
    m.Delete("a");  // published meanwhile, not seen by this read
    return t->at("a") + t->at("b");
  });
  EXPECT_EQ(sum, 3);
  EXPECT_FALSE(m.Get("a").has_value());
}

TEST(MapTest, NestedReadsAcrossMaps) {
  Map<std::string> outer;
  IntMap inner;
  for (int i = 0; i < 8; ++i) {
    outer.Set("k" + std::to_string(i), "v" + std::to_string(i));
    inner.Set("v" + std::to_string(i), i);
  }
  // Deeper than the per-thread slots: the innermost reads fall back to counted snapshots.
  int found = 0;
  outer.Visit("k1", [&](const std::string& v1) {
    inner.Visit(v1, [&](int) {
      outer.Visit("k2", [&](const std::string& v2) {
        inner.Visit(v2, [&](int) {
          // The innermost lookup resolves "k3" to "v3" and then to 3. value_or(-100) would drive
          // the sum far from 3 if the key were missing.
          outer.Visit("k3", [&](const std::string& v3) { found += inner.Get(v3).value_or(-100); });
        });
      });
    });
  });
  EXPECT_EQ(found, 3);
}

}  // namespace
}  // namespace quarrow::atomicmap
