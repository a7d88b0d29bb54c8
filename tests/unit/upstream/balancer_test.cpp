/*
 * These tests cover the weighted hash balancer. Select hashes the key with 32-bit FNV-1a, takes
 * the hash modulo the total effective weight of the upstreams in rotation, and picks the upstream
 * whose cumulative weight span holds that point. ReportError records errors per upstream inside a
 * sliding window; the tenth error within it takes the upstream out of rotation for kDisablePeriod,
 * but only while another upstream remains in rotation. Re-entry happens lazily when a later
 * selection finds the period over. SelectWithFallback returns an iterator that offers every
 * upstream once: first the hashed choice, then the other in-rotation upstreams, then the ones out
 * of rotation. A ManualClock passed to NewBalancer makes those periods exact, and BalancerTestPeer
 * reaches the balancer's disable step directly.
 */
#include "upstream/balancer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/fnv.h"

namespace quarrow::upstream {

struct BalancerTestPeer {
  // This lets a test take an upstream out of rotation at a chosen time without reporting ten
  // errors, including states that reports alone would not reach.
  static void disable(const Balancer& b, size_t index, TimePoint at) { b.disable(index, at); }
};

namespace {

using std::chrono::seconds;

// A clock the test moves by hand.
struct ManualClock {
  // The time sits behind a shared pointer so that every clock made from this object, and every
  // copy of it, sees later advance calls.
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(TimePoint{} + std::chrono::hours(1));
  Clock clock() const {
    // The lambda captures the shared pointer by value, so the clock stays usable inside the
    // balancer and reads the current time on each call.
    return [n = now] { return *n; };
  }
  void advance(std::chrono::nanoseconds d) const { *now += d; }
};

std::vector<Upstream> makeUpstreams(std::vector<int64_t> weights) {
  std::vector<Upstream> out;
  for (size_t i = 0; i < weights.size(); ++i) {
    out.push_back(
        Upstream{"https://o" + std::to_string(i) + ".test:443", false, false, weights[i]});
  }
  return out;
}

// The first key "k<n>" whose hash leaves `remainder` modulo `mod`.
std::string keyWithRemainder(uint32_t mod, uint32_t remainder) {
  for (int n = 0;; ++n) {
    std::string key = "k" + std::to_string(n);
    if (Fnv1a32(key) % mod == remainder) return key;
  }
}

// The index is a plain int so tests can pass values outside the list, such as -1.
void reportErrors(const Balancer& b, int index, int count) {
  for (int i = 0; i < count; ++i) b.ReportError(index);
}

TEST(Fnv1a32, KnownVectors) {
  // An empty input leaves FNV-1a at its offset basis; the other two values are fixed reference
  // hashes.
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  // Continuing a hash over "bar" from the hash of "foo" must equal hashing "foobar" at once.
  EXPECT_EQ(Fnv1a32Update(Fnv1a32("foo"), "bar"), Fnv1a32("foobar"));
}

TEST(NewBalancer, EmptyListGivesNone) { EXPECT_EQ(NewBalancer({}), nullptr); }

// The remainder fixes where the key's hash falls on the cumulative weights. With weights 1 and 3,
// point 0 falls in [0,1) and goes to index 0, while points 1 to 3 fall in [1,4) and go to index 1.
TEST(Balancer, WeightedChoiceByHashRemainder) {
  struct Case {
    std::vector<int64_t> weights;
    uint32_t remainder;
    int want;
  } cases[] = {
      // weights 1 and 3: total 4
      {{1, 3}, 0, 0},
      {{1, 3}, 1, 1},
      {{1, 3}, 2, 1},
      {{1, 3}, 3, 1},
      // 0 and -5 both count as 1: total 2
      {{0, -5}, 0, 0},
      {{0, -5}, 1, 1},
      // three upstreams 2, 0, 1: total 4, spans [0,2) [2,3) [3,4)
      {{2, 0, 1}, 1, 0},
      {{2, 0, 1}, 2, 1},
      {{2, 0, 1}, 3, 2},
  };
  for (const auto& c : cases) {
    uint64_t total = 0;
    // The total uses effective weights, so non-positive weights count as 1 here as they do in the
    // balancer.
    for (int64_t w : c.weights) total += EffectiveWeight(w);
    auto b = NewBalancer(makeUpstreams(c.weights));
    ASSERT_NE(b, nullptr);
    const std::string key = keyWithRemainder(static_cast<uint32_t>(total), c.remainder);
    const Pick p = b->Select(key);
    EXPECT_EQ(p.index, c.want) << "key " << key << " remainder " << c.remainder;
    // The pick's pointer must be the balancer's own element for that index.
    EXPECT_EQ(p.upstream, &b->At(static_cast<size_t>(c.want)));
  }
}

// Any weight below 1 becomes 1, so no upstream has an empty span.
TEST(Balancer, EffectiveWeight) {
  EXPECT_EQ(EffectiveWeight(0), 1u);
  EXPECT_EQ(EffectiveWeight(-5), 1u);
  EXPECT_EQ(EffectiveWeight(1), 1u);
  EXPECT_EQ(EffectiveWeight(7), 7u);
}

TEST(Balancer, HugeWeightsDoNotWrap) {
  // A total of exactly 2^32 would be zero in 32-bit arithmetic.
  auto b = NewBalancer(makeUpstreams({int64_t{1} << 31, int64_t{1} << 31}));
  for (const char* key : {"", "a", "b", "zzz"}) {
    const uint64_t point = Fnv1a32(key);  // below 2^32, so point == hash
    // Each weight covers exactly half of 2^32, so hashes below 2^31 go to index 0 and the rest to
    // index 1.
    EXPECT_EQ(b->Select(key).index, point < (uint64_t{1} << 31) ? 0 : 1) << key;
  }
}

TEST(Balancer, EmptyKeyIsStable) {
  auto b = NewBalancer(makeUpstreams({1, 1, 1}));
  const int first = b->Select("").index;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b->Select("").index, first);
  // With three equal weights the span lookup reduces to the hash modulo 3.
  EXPECT_EQ(first, static_cast<int>(Fnv1a32("") % 3));
}

// With one upstream, fifty errors still leave it selected, and the iterator yields it exactly once
// before ending.
TEST(Balancer, SingleModeNeverTracksErrors) {
  ManualClock mc;
  auto b = NewBalancer(makeUpstreams({5}), mc.clock());
  EXPECT_TRUE(b->IsSingleUpstream());
  EXPECT_EQ(b->Len(), 1u);
  reportErrors(*b, 0, 50);
  EXPECT_EQ(b->Select("x").index, 0);
  auto it = b->SelectWithFallback("x");
  auto p = it.Next();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->index, 0);
  EXPECT_FALSE(it.Next().has_value());
  EXPECT_FALSE(NewBalancer(makeUpstreams({1, 1}))->IsSingleUpstream());
}

// Keys that land on upstream 0 and 1 of an equal-weight pair.
struct PairKeys {
  // In an equal-weight pair, an even hash lands on upstream 0 and an odd one on upstream 1.
  std::string on0 = keyWithRemainder(2, 0);
  std::string on1 = keyWithRemainder(2, 1);
};

TEST(Balancer, TenErrorsDisableWhileAnotherIsInRotation) {
  ManualClock mc;
  PairKeys k;
  auto b = NewBalancer(makeUpstreams({1, 1}), mc.clock());
  reportErrors(*b, 0, 9);
  EXPECT_EQ(b->Select(k.on0).index, 0) << "nine errors are not enough";
  b->ReportError(0);
  // Once upstream 0 is out, only upstream 1 is in rotation, so every key hashes onto it.
  EXPECT_EQ(b->Select(k.on0).index, 1) << "the tenth error takes it out";
  EXPECT_EQ(b->Select(k.on1).index, 1);

  // Still out just before the period ends, back at exactly 300 s.
  mc.advance(kDisablePeriod - seconds(1));
  EXPECT_EQ(b->Select(k.on0).index, 1);
  mc.advance(seconds(1));
  EXPECT_EQ(b->Select(k.on0).index, 0);

  // Its error list was emptied when it left rotation: a fresh count is needed again.
  reportErrors(*b, 0, 9);
  EXPECT_EQ(b->Select(k.on0).index, 0);
  b->ReportError(0);
  EXPECT_EQ(b->Select(k.on0).index, 1);
}

// Errors exactly kErrorWindow old no longer count. After 59 more seconds, the single error
// reported at the window's end still counts, so eight more make nine and the next one makes ten.
TEST(Balancer, ErrorsOutsideTheWindowAgeOut) {
  ManualClock mc;
  PairKeys k;
  auto b = NewBalancer(makeUpstreams({1, 1}), mc.clock());
  reportErrors(*b, 0, 9);
  mc.advance(kErrorWindow);  // exactly 60 s later the old entries no longer count
  b->ReportError(0);
  EXPECT_EQ(b->Select(k.on0).index, 0);
  mc.advance(seconds(59));
  reportErrors(*b, 0, 8);  // 1 + 8 inside the window
  EXPECT_EQ(b->Select(k.on0).index, 0);
  b->ReportError(0);  // 10
  EXPECT_EQ(b->Select(k.on0).index, 1);
}

// B is out after ten errors. A then takes thirty errors but stays in, because disabling it would
// leave nothing in rotation, so both keys go to A.
TEST(Balancer, LastInRotationIsNeverDisabled) {
  ManualClock mc;
  PairKeys k;
  auto b = NewBalancer(makeUpstreams({1, 1}), mc.clock());
  reportErrors(*b, 1, 10);
  ASSERT_EQ(b->Select(k.on1).index, 0) << "B out of rotation";
  reportErrors(*b, 0, 30);
  EXPECT_EQ(b->Select(k.on0).index, 0) << "A is the last one in rotation";
  EXPECT_EQ(b->Select(k.on1).index, 0);
}

TEST(Balancer, AllOutOfRotation) {
  ManualClock mc;
  auto b = NewBalancer(makeUpstreams({1, 2, 1}), mc.clock());
  // Two reports racing past the in-rotation count can both disable; nothing is left in rotation.
  for (size_t i = 0; i < b->Len(); ++i) BalancerTestPeer::disable(*b, i, *mc.now);

  // With no upstream in rotation, Select returns index 0 for every key.
  for (const char* key : {"", "a", "b", "c", "d"}) EXPECT_EQ(b->Select(key).index, 0) << key;

  auto it = b->SelectWithFallback(keyWithRemainder(4, 2));
  std::vector<int> order;
  while (auto p = it.Next()) order.push_back(p->index);
  // The iterator then offers all three in index order, whatever the key hashes to.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  // Lazy re-entry: after the period the hashed choice is back.
  mc.advance(kDisablePeriod);
  // The weights 1, 2 and 1 give the spans [0,1), [1,3) and [3,4), so point 2 picks index 1 once
  // the period has passed.
  EXPECT_EQ(b->Select(keyWithRemainder(4, 2)).index, 1);
}

// The hash is taken over the in-rotation upstreams only. The iterator gives that choice first,
// then the remaining in-rotation upstreams in index order, then the ones out of rotation. For
// example, with 0 out, remainder 1 over {1, 2} gives 2, then 1, then 0.
TEST(Balancer, IteratorOffersEachOnceInRotationFirst) {
  ManualClock mc;
  struct Case {
    std::vector<int64_t> weights;
    uint32_t remainder;        // picks the hashed first choice
    std::vector<int> disable;  // taken out before iterating
    std::vector<int> want;
  } cases[] = {
      {{1, 1, 1}, 1, {}, {1, 0, 2}},  {{1, 1, 1}, 2, {}, {2, 0, 1}}, {{1, 1, 1}, 0, {}, {0, 1, 2}},
      {{1, 1, 1}, 0, {1}, {0, 2, 1}},  // hashed over {0, 2}: remainder 0 -> 0
      {{1, 1, 1}, 1, {0}, {2, 1, 0}},  // hashed over {1, 2}: remainder 1 -> 2
  };
  for (const auto& c : cases) {
    auto b = NewBalancer(makeUpstreams(c.weights), mc.clock());
    for (int d : c.disable) BalancerTestPeer::disable(*b, static_cast<size_t>(d), *mc.now);
    // All weights are 1, so the total is just the number of upstreams still in rotation.
    const uint32_t total = static_cast<uint32_t>(c.weights.size() - c.disable.size());
    auto it = b->SelectWithFallback(keyWithRemainder(total, c.remainder));
    std::vector<int> order;
    // The guard bounds the loop at ten, so an iterator that never ends fails the comparison
    // instead of hanging.
    for (int guard = 0; guard < 10; ++guard) {
      auto p = it.Next();
      if (!p) break;
      EXPECT_EQ(p->upstream, &b->At(static_cast<size_t>(p->index)));
      order.push_back(p->index);
    }
    EXPECT_EQ(order, c.want) << "remainder " << c.remainder;
    EXPECT_FALSE(it.Next().has_value()) << "stays exhausted";
  }
}

TEST(Balancer, ReportErrorIgnoresIndexOutsideList) {
  ManualClock mc;
  PairKeys k;
  auto b = NewBalancer(makeUpstreams({1, 1}), mc.clock());
  // Indexes below zero or at or past Len are ignored, so both keys still reach their hashed
  // upstream.
  for (int bad : {-1, 2, 100}) reportErrors(*b, bad, 20);
  EXPECT_EQ(b->Select(k.on0).index, 0);
  EXPECT_EQ(b->Select(k.on1).index, 1);
}

TEST(Balancer, ConcurrentUseKeepsOneInRotation) {
  // Many threads failing both upstreams at once: whatever the interleaving, picks stay in range
  // and every iterator offers both exactly once.
  auto b = NewBalancer(makeUpstreams({1, 1}));
  // The flag is atomic because all four threads may set it at once.
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The thread number shifts the index, so the threads spread their errors over both
        // upstreams in interleaved order.
        b->ReportError((i + t) % 2);
        const int idx = b->Select(std::to_string(i)).index;
        if (idx < 0 || idx > 1) bad = true;
        auto it = b->SelectWithFallback(std::to_string(i));
        int seen = 0;
        while (it.Next()) ++seen;
        if (seen != 2) bad = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
}  // namespace quarrow::upstream
