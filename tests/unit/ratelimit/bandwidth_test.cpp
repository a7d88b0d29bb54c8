/*
 * Tests the token bucket, the per-key BandwidthLimiter and its idle sweep, the chunking
 * limitedWriter and the pacing rateLimitedResponseWriter. The bucket and limiter tests run on a
 * fake steady clock that setClock moves. The limiter is built with &fakeNow and reads it, so
 * refill amounts and waits come out exact. ChunkWriter stands in for the connection: it records
 * each write's size and every deadline set, and can fail one chosen write. The last test runs on
 * the real clock, with a second task on the same io_context, to show that pacing waits without
 * blocking the thread.
 */
#include "ratelimit/bandwidth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "unit/proxy/recording_writer.h"

namespace quarrow::ratelimit {
namespace {

using namespace std::chrono_literals;
using proxy::testing::RecordingWriter;
using proxy::testing::RunSync;
using std::chrono::steady_clock;

// The offset is kept as a raw tick count in an atomic so setClock can move time between calls;
// fakeNow is a fixed base point plus that offset.
std::atomic<steady_clock::duration::rep> g_offset{0};
steady_clock::time_point fakeNow() {
  return steady_clock::time_point{} + 1000h + steady_clock::duration(g_offset.load());
}
void setClock(steady_clock::duration offset) { g_offset = offset.count(); }

// A bucket at `rate` bytes per second holding `tokens`, last refilled now.
void fill(tokenBucket& b, double tokens, double rate) {
  b.tokens = tokens;
  b.tokensPerSecond = b.capacity = rate;
  b.lastRefill = fakeNow();
}

double seconds(steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Records the size of every write and fails the write numbered `fail_at` (from 1).
class ChunkWriter : public RecordingWriter {
 public:
  explicit ChunkWriter(int fail_at = 0) : fail_at_(fail_at) {}
  awaitable<Result<void>> Write(std::string_view data) override {
    // sizes.size() + 1 is the number of the write in progress, so write number fail_at is refused
    // before it is recorded; the default fail_at of 0 can never match, because that sum is at
    // least 1.
    if (static_cast<int>(sizes.size()) + 1 == fail_at_) co_return Fail("connection reset");
    sizes.push_back(data.size());
    co_return co_await RecordingWriter::Write(data);
  }
  // Every deadline is kept, so the pacing test can see that it was re-armed after the waits.
  void SetWriteDeadline(steady_clock::time_point d) override { deadlines.push_back(d); }
  void Abort() override {}
  bool Aborted() const override { return false; }
  std::vector<size_t> sizes;
  std::vector<steady_clock::time_point> deadlines;

 private:
  int fail_at_;
};

TEST(TokenBucket, TakeRefillsAtTheRateUpToOneSecondsAllowance) {
  setClock(0s);
  BandwidthLimiter limiter(&fakeNow);
  tokenBucket b;
  fill(b, 1000, 1000);

  EXPECT_EQ(limiter.take(b, 1000, 1000), steady_clock::duration::zero());  // full at once
  EXPECT_NEAR(seconds(limiter.take(b, 500, 1000)), 0.5, 1e-3);  // nothing taken while short
  setClock(250ms);
  // By 250 ms the refill has added 250 tokens, so 250 are still missing; at 1000 per second that
  // is 0.25 s.
  EXPECT_NEAR(seconds(limiter.take(b, 500, 1000)), 0.25, 1e-3);
  setClock(500ms);
  EXPECT_EQ(limiter.take(b, 500, 1000), steady_clock::duration::zero());
  EXPECT_NEAR(b.tokens, 0, 1e-6);
  setClock(1h);  // idle: capped at one second's allowance
  EXPECT_EQ(limiter.take(b, 0, 1000), steady_clock::duration::zero());
  EXPECT_DOUBLE_EQ(b.tokens, 1000);
}

TEST(TokenBucket, NewLimitCutsTheBucketAndChangesTheRate) {
  setClock(0s);
  BandwidthLimiter limiter(&fakeNow);
  tokenBucket b;
  fill(b, 10000, 10000);
  // The lower limit of 400 sets both capacity and rate to 400 and cuts the 10000 tokens down to
  // 400; taking 100 then leaves 300.
  EXPECT_EQ(limiter.take(b, 100, 400), steady_clock::duration::zero());
  EXPECT_DOUBLE_EQ(b.capacity, 400);
  EXPECT_DOUBLE_EQ(b.tokens, 300);
  // 300 tokens against 400 wanted leaves 100 short, and at the new 400 per second that is 0.25 s.
  EXPECT_NEAR(seconds(limiter.take(b, 400, 400)), 0.25, 1e-3);  // refills at 400/s now
}

TEST(TokenBucket, MoreThanTheCapacityWaitsForAFullBucketNotForEver) {
  setClock(0s);
  BandwidthLimiter limiter(&fakeNow);
  tokenBucket b;
  fill(b, 0, 100);
  // 250 bytes exceed the capacity of 100, so an empty bucket waits only until it is full (100 at
  // 100/s is 1 s), not the 2.5 s a full refill would take.
  EXPECT_NEAR(seconds(limiter.take(b, 250, 100)), 1.0, 1e-3);
  setClock(1s);
  EXPECT_EQ(limiter.take(b, 250, 100), steady_clock::duration::zero());
  EXPECT_DOUBLE_EQ(b.tokens, -150);  // paid back before anything else passes
  // One more byte from -150 needs 151 tokens; at 100 per second that is 1.51 s.
  EXPECT_NEAR(seconds(limiter.take(b, 1, 100)), 1.51, 1e-3);
}

TEST(BandwidthLimiter, BucketPerKeyAndIdleBucketsAreSwept) {
  setClock(0s);
  BandwidthLimiter limiter(&fakeNow);
  RunSync([&]() -> awaitable<bool> {
    co_await limiter.wait("bw:a:198.51.100.1", 1000, 600);
    co_await limiter.wait("bw:b:198.51.100.1", 1000, 600);  // another zone: its own full bucket
    co_return true;
  }());
  // A key seen for the first time starts with a full bucket of its limit, so each one is left with
  // 1000 - 600 = 400.
  ASSERT_EQ(limiter.BucketCount(), 2u);
  EXPECT_DOUBLE_EQ(limiter.Bucket("bw:a:198.51.100.1")->tokens, 400);
  EXPECT_DOUBLE_EQ(limiter.Bucket("bw:b:198.51.100.1")->tokens, 400);

  setClock(200s);
  RunSync([&]() -> awaitable<bool> {
    co_await limiter.wait("bw:b:198.51.100.1", 1000, 1);
    co_return true;
  }());
  // At this point a has been idle 301 s and b 101 s, so only a is swept; at 502 s, b has been idle
  // 302 s and goes too.
  setClock(301s);
  limiter.Sweep();
  EXPECT_EQ(limiter.Bucket("bw:a:198.51.100.1"), nullptr);
  EXPECT_NE(limiter.Bucket("bw:b:198.51.100.1"), nullptr);
  setClock(502s);
  limiter.Sweep();
  EXPECT_EQ(limiter.BucketCount(), 0u);
}

TEST(LimitedWriter, ChunksAreAtMost32KiBAndCutToLowLimits) {
  struct Case {
    int64_t limit;
    size_t body;
    std::vector<size_t> sizes;
  };
  // Writes are at most 32768 bytes and never larger than the limit: 70000 = 2 × 32768 + 4464, and
  // under a 5000 limit 12000 = 5000 + 5000 + 2000.
  const std::vector<Case> cases = {
      {1 << 30, 70000, {32768, 32768, 4464}},
      {32768, 32768, {32768}},
      {5000, 12000, {5000, 5000, 2000}},
  };
  for (const Case& c : cases) {
    ChunkWriter w;
    limitedWriter lw(w, "k", c.limit, nullptr);  // no limiter: chunking only
    auto written = RunSync(lw.Write(std::string(c.body, 'x')));
    EXPECT_TRUE(written.result);
    EXPECT_EQ(written.count, static_cast<int64_t>(c.body));
    EXPECT_EQ(w.sizes, c.sizes) << "limit " << c.limit;
  }
}

TEST(LimitedWriter, AWriteErrorEndsWithTheCountSoFar) {
  BandwidthLimiter limiter;
  ChunkWriter w(/*fail_at=*/3);
  // A limit of 1 << 30 never makes the writer wait, so only the third chunk's failure matters; the
  // chunk that failed is not counted, which leaves the two full chunks before it.
  limitedWriter lw(w, "k", 1 << 30, &limiter);
  auto written = RunSync(lw.Write(std::string(100000, 'x')));
  ASSERT_FALSE(written.result);
  EXPECT_EQ(written.result.error().message(), "connection reset");
  EXPECT_EQ(written.count, 2 * 32768);
}

// Real time: a low limit is delivered at about its average rate while the same thread keeps
// running other work.
TEST(RateLimitedResponseWriter, PacesTheBodyWithoutHoldingTheThread) {
  BandwidthLimiter limiter;
  ChunkWriter w;
  rateLimitedResponseWriter paced(w, "bw:z:203.0.113.9", 20000, &limiter);
  paced.Header().Set("Content-Type", "text/plain");
  paced.WriteHeader(206);
  paced.SetWriteDeadline(steady_clock::now() + 60s);

  // Both coroutines run on this one io_context and its one thread, so ticks can only advance while
  // the paced write is suspended in its waits.
  asio::io_context ctx;
  std::atomic<int> ticks{0};
  bool done = false;
  const auto start = steady_clock::now();
  steady_clock::duration took{};
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        auto ok = co_await paced.Write(std::string(50000, 'x'));  // 20000 at once, then 1.5 s
        EXPECT_TRUE(ok);
        took = steady_clock::now() - start;
        done = true;
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        asio::steady_timer t(ctx);
        // done is set by the writer task; the ticker then stops and ctx.run() returns once no work
        // is left.
        while (!done) {
          t.expires_after(20ms);
          co_await t.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  ctx.run();

  EXPECT_GE(seconds(took), 1.4);
  EXPECT_LT(seconds(took), 5.0);
  EXPECT_GE(ticks.load(), 20);  // the other task ran throughout
  // Chunks are capped at the 20000 limit. The first chunk goes out of the full bucket, the second
  // after about 1 s, and the last 10000 after about 0.5 s more.
  EXPECT_EQ(w.sizes, (std::vector<size_t>{20000, 20000, 10000}));
  EXPECT_EQ(w.Status(), 206);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain");
  EXPECT_EQ(paced.BytesWritten(), 50000);
  // The inactivity deadline was re-armed after each wait, not left at the first write's.
  ASSERT_EQ(w.deadlines.size(), 4u);
  // The first deadline was set before any write. The last is more than a second later, so it was
  // computed after the pacing waits.
  EXPECT_GT(w.deadlines.back() - w.deadlines.front(), 1s);
}

}  // namespace
}  // namespace quarrow::ratelimit
