/*
 * Tests the fixed-window request limiter, the IP normalisation that builds its keys, and the
 * process-wide setup. Limiter takes a clock function. fakeNow returns kNoon plus an offset that
 * setClock sets, so each Step puts the clock at an offset and checks check(key, limit) against the
 * expected answer. Windows are aligned to wall-clock minutes, not to a key's first request. The
 * other tests cover per-key independence, sweeping of ended windows, the shard hash, exact counts
 * under threads, and the /56 grouping of IPv6 clients.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "ratelimit/bandwidth.h"
#include "ratelimit/ratelimit.h"

namespace quarrow::ratelimit {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-12-15 12:00:00 UTC, a whole minute.
const system_clock::time_point kNoon =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 12h;

std::atomic<system_clock::duration::rep> g_offset{0};
system_clock::time_point fakeNow() { return kNoon + system_clock::duration(g_offset.load()); }
void setClock(system_clock::duration offset) { g_offset = offset.count(); }

// One check: the clock offset to set, the limit to pass, and whether check should allow it.
struct Step {
  system_clock::duration at;  // since 12:00:00
  int64_t limit;
  bool allowed;
};

struct WindowCase {
  const char* name;
  std::vector<Step> steps;
};

// A window runs up to and including the next whole minute. A first request at 59 s therefore opens
// a window that ends at 60 s, and 60 s exactly still counts in the old one.
TEST(Limiter, WindowsEndOnWholeMinutes) {
  const std::vector<WindowCase> cases = {
      {"limit 3: fourth refused, next minute allowed afresh",
       {{0s, 3, true},
        {10s, 3, true},
        {20s, 3, true},
        {30s, 3, false},
        {61s, 3, true},
        {62s, 3, true},
        {63s, 3, true},
        {64s, 3, false}}},
      {"a window opened late in its minute still ends on the minute mark",
       {{59s, 1, true}, {59500ms, 1, false}, {60001ms, 1, true}}},
      {"exactly at the end counts in the old window, just after opens a new one",
       {{0s, 1, true}, {60s, 1, false}, {60s + 1us, 1, true}}},
      {"limit 0: the first of each minute only",
       {{0s, 0, true}, {1s, 0, false}, {61s, 0, true}, {62s, 0, false}}},
      {"negative limit behaves as 0", {{5s, -4, true}, {6s, -4, false}}},
      // Two refused requests would have pushed a counted window to 4; raising the limit to 4
      // shows they were not counted.
      {"refused requests do not count",
       {{0s, 2, true},
        {1s, 2, true},
        {2s, 2, false},
        {3s, 2, false},
        {4s, 4, true},
        {5s, 4, true},
        {6s, 4, false}}},
  };
  // Each case gets its own Limiter, so no counts carry over between cases that all use the key
  // "k".
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    Limiter limiter(&fakeNow);
    for (const Step& s : c.steps) {
      setClock(s.at);
      EXPECT_EQ(limiter.check("k", s.limit), s.allowed)
          << "at +" << std::chrono::duration<double>(s.at).count() << "s";
    }
  }
}

TEST(Limiter, KeysAreIndependentAndIPv6ClientsShareTheirSlash56) {
  setClock(0s);
  Limiter limiter(&fakeNow);
  // 2001:db8:1234:5600::1 and 2001:db8:1234:56ff:… share their first 56 bits and so one key; 5700
  // differs in those bits and gets its own.
  EXPECT_TRUE(limiter.check("z:" + NormalizeIP("2001:db8:1234:5600::1"), 1));
  EXPECT_FALSE(limiter.check("z:" + NormalizeIP("2001:db8:1234:56ff:abcd::9"), 1));
  EXPECT_TRUE(limiter.check("z:" + NormalizeIP("2001:db8:1234:5700::1"), 1));
  // IPv4 clients are keyed per address, and the zone prefix in front keeps the same client apart
  // in different zones.
  EXPECT_TRUE(limiter.check("z:" + NormalizeIP("198.51.100.1"), 1));
  EXPECT_TRUE(limiter.check("z:" + NormalizeIP("198.51.100.2"), 1));
  EXPECT_TRUE(limiter.check("other:" + NormalizeIP("2001:db8:1234:5600::1"), 1));
}

TEST(Limiter, SweepDropsEndedWindowsOnly) {
  setClock(0s);
  Limiter limiter(&fakeNow);
  for (const char* key : {"a", "b", "c"}) limiter.check(key, 10);
  EXPECT_EQ(limiter.KeyCount(), 3u);
  setClock(90s);
  limiter.check("c", 10);  // c opens its 12:01 window
  // The windows of a and b ended at 60 s and are dropped. c opened a new window at 90 s that runs
  // to 120 s, so it stays until the sweep at 150 s.
  limiter.Sweep();
  EXPECT_EQ(limiter.KeyCount(), 1u);
  setClock(150s);  // more than two minutes without traffic for everyone
  limiter.Sweep();
  EXPECT_EQ(limiter.KeyCount(), 0u);
}

TEST(Limiter, ShardIsTheLowSixBitsOfFnv1a) {
  // FNV-1a("a") = 0xe40c292c: nodes must agree on it, so it is pinned.
  EXPECT_EQ(Limiter::getShard("a"), 0x2cu);
  // 2000 keys are enough to reach every shard, and the largest index stays below kLimiterShards.
  std::set<size_t> used;
  for (int i = 0; i < 2000; ++i) used.insert(Limiter::getShard("key" + std::to_string(i)));
  EXPECT_EQ(used.size(), kLimiterShards);
  EXPECT_LT(*used.rbegin(), kLimiterShards);
}

TEST(Limiter, ConcurrentChecksAllowExactlyTheLimit) {
  setClock(0s);
  Limiter limiter(&fakeNow);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // 4 threads × 2000 checks of "shared" allow exactly 1000 in all. The threads reuse the same
    // names "own0" to "own1999", so 2000 keys plus "shared" make 2001.
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (limiter.check("shared", 1000)) ++allowed;
        limiter.check("own" + std::to_string(i), 1000);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 1000);
  EXPECT_EQ(limiter.KeyCount(), 2001u);
}

TEST(NormalizeIP, Examples) {
  // IPv4-mapped input is unmapped to dotted form, and IPv6 becomes its /56 network with the host
  // bits zeroed. Anything that does not parse as a bare address, including one with a port, comes
  // back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1234:56ff::1", "2001:db8:1234:5600::/56"},
      {"2001:db8:1234:5600::", "2001:db8:1234:5600::/56"},
      {"2001:db8:1234:56ab:ffff:ffff:ffff:ffff", "2001:db8:1234:5600::/56"},
      {"::1", "::/56"},
      {"fe80::1:2:3:4", "fe80::/56"},
      {"not an address", "not an address"},
      {"203.0.113.7:443", "203.0.113.7:443"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeIP(in), want) << in;
}

TEST(NormalizeIP, ParsedAddress) {
  EXPECT_EQ(NormalizeIPParsed(std::nullopt), "");
  std::array<uint8_t, 16> v4{};
  // Bytes 10 and 11 set to 0xff mark the 16 bytes as IPv4-mapped, so the last four print as
  // 10.1.2.3.
  v4[10] = v4[11] = 0xff;
  v4[12] = 10, v4[13] = 1, v4[14] = 2, v4[15] = 3;
  EXPECT_EQ(NormalizeIPParsed(v4), "10.1.2.3");
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0x02, 0x03, 4, 5, 6, 7, 8, 9, 10, 11};
  // The /56 keeps the first seven bytes (20 01 0d b8 00 01 02) and zeroes byte 7 (03) onward,
  // which gives 2001:db8:1:200::/56.
  EXPECT_EQ(NormalizeIPParsed(v6), "2001:db8:1:200::/56");
}

// The only test that touches the process-wide limiters (ctest runs each test in its own process).
TEST(Limiter, InitRunsOnceAndKeyCountFollowsIt) {
  // Before Init the getters return null and the key count is 0; a second Init keeps the first
  // limiter instead of replacing it.
  EXPECT_EQ(GetLimiter(), nullptr);
  EXPECT_EQ(GetBandwidthLimiter(), nullptr);
  EXPECT_EQ(GetKeyCount(), 0u);
  Init();
  Limiter* first = GetLimiter();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(GetBandwidthLimiter(), nullptr);
  Init();
  EXPECT_EQ(GetLimiter(), first);
  EXPECT_TRUE(Check(*first, "init-test", 1));
  EXPECT_FALSE(Check(*first, "init-test", 1));
  EXPECT_EQ(GetKeyCount(), 1u);
}

}  // namespace
}  // namespace quarrow::ratelimit
