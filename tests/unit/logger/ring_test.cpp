/*
 * Tests a fixed-capacity record ring: Push adds one newline-terminated record, and Drain puts the
 * held records into out in push order and returns how many were overwritten since the previous
 * drain. A full ring drops its oldest records, and pushes from several threads racing one reader
 * must neither tear a record nor lose one without counting it.
 */
#include "logger/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

namespace quarrow::logger::detail {
namespace {

// getline drops each terminator, so "a\nb\n" gives two lines and no trailing empty one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RecordRing, ReadsInOrderAcrossCalls) {
  // A ring of 4 holds 4 records: the second batch of four comes back whole with no drops, and an
  // empty ring drains nothing and reports 0.
  RecordRing ring(4);
  std::string out;
  EXPECT_EQ(ring.Drain(out), 0u);
  EXPECT_EQ(out, "");
  ring.Push("a\n");
  ring.Push("b\n");
  EXPECT_EQ(ring.Drain(out), 0u);
  EXPECT_EQ(out, "a\nb\n");
  out.clear();
  for (const char* r : {"c\n", "d\n", "e\n", "f\n"}) ring.Push(r);
  EXPECT_EQ(ring.Drain(out), 0u);
  EXPECT_EQ(out, "c\nd\ne\nf\n");
}

TEST(RecordRing, OverflowDropsTheOldest) {
  RecordRing ring(1000);
  // 1500 pushes into 1000 slots overwrite the first 500, so Drain reports 500 and returns records
  // 500 through 1499; the count then resets, since the next drain reports 0.
  for (int i = 0; i < 1500; ++i) ring.Push(std::to_string(i) + "\n");
  std::string out;
  EXPECT_EQ(ring.Drain(out), 500u);
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "500");
  EXPECT_EQ(lines.back(), "1499");
  out.clear();
  ring.Push("next\n");
  EXPECT_EQ(ring.Drain(out), 0u);
  EXPECT_EQ(out, "next\n");
}

// Writers on several threads race a reader: every record is either read whole, in per-writer
// order, or counted as dropped.
TEST(RecordRing, ConcurrentWritersLoseNothingUncounted) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 20000;
  // 64 slots against 80000 records force overwrites while the reader drains; a torn or mixed
  // record would fail the sscanf match or the payload comparison.
  RecordRing ring(64);
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        ring.Push("w" + std::to_string(w) + " " + std::to_string(i) + " payload-payload-payload\n");
      }
      running.fetch_sub(1);
    });
  }
  uint64_t dropped = 0;
  std::vector<int> last(kWriters, -1);
  size_t read = 0;
  bool ordered = true, whole = true;
  auto consume = [&] {
    std::string out;
    dropped += ring.Drain(out);
    for (const std::string& line : Lines(out)) {
      int w = -1, i = -1;
      char payload[64] = {};
      if (std::sscanf(line.c_str(), "w%d %d %63s", &w, &i, payload) != 3 ||
          std::string(payload) != "payload-payload-payload" || w < 0 || w >= kWriters) {
        whole = false;
        continue;
      }
      // Per writer the numbers must strictly rise, since each writer pushes in order and the ring
      // must keep that order across drains.
      if (i <= last[w]) ordered = false;
      last[w] = i;
      ++read;
    }
  };
  while (running.load() > 0) consume();
  for (auto& t : writers) t.join();
  // One last drain after the joins collects whatever was pushed after the reader's final pass.
  consume();
  EXPECT_TRUE(whole);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(read + dropped, uint64_t{kWriters} * kPerWriter);
}

}  // namespace
}  // namespace quarrow::logger::detail
