/*
 * Paces response bodies through per-key token buckets kept in a concurrent map.
 * limitedWriter::Write cuts a body into chunks and awaits wait for each one. wait finds or creates
 * the key's bucket, and consume then loops over take, sleeping on a timer until take returns zero.
 * take changes a bucket only under the bucket's mutex, which Sweep also takes to read lastRefill.
 * InitBandwidth creates one limiter and publishes it through an atomic pointer.
 */
#include "ratelimit/bandwidth.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "ratelimit/sweep.h"

namespace quarrow::ratelimit {
namespace {

using std::chrono::steady_clock;

std::atomic<BandwidthLimiter*> g_bandwidth{nullptr};

std::shared_ptr<tokenBucket> newBucket(int64_t limit, steady_clock::time_point now) {
  auto bucket = std::make_shared<tokenBucket>();
  // A new bucket starts full: a limit of 1000 gives 1000 tokens, 1000 per second and a capacity of
  // 1000.
  bucket->tokens = bucket->tokensPerSecond = bucket->capacity = static_cast<double>(limit);
  bucket->lastRefill = now;
  return bucket;
}

}  // namespace

steady_clock::duration BandwidthLimiter::take(tokenBucket& bucket, size_t size, int64_t limit) {
  const steady_clock::time_point now = clock_();
  std::lock_guard lock(bucket.mu);
  // A limit of zero or below is treated as one byte per second, so the division below never
  // divides by zero.
  const double rate = static_cast<double>(std::max<int64_t>(limit, 1));
  // A bucket follows the latest limit passed for its key and loses any tokens above the new
  // capacity.
  if (rate != bucket.tokensPerSecond) {
    bucket.tokensPerSecond = bucket.capacity = rate;
    bucket.tokens = std::min(bucket.tokens, rate);
  }
  const double elapsed = std::chrono::duration<double>(now - bucket.lastRefill).count();
  if (elapsed > 0) {
    bucket.tokens = std::min(bucket.capacity, bucket.tokens + elapsed * bucket.tokensPerSecond);
    bucket.lastRefill = now;
  }
  const double wanted = static_cast<double>(size);
  // For example, a limit of 1000 and a size of 1500 wait for 1000 tokens, then take 1500 and leave
  // -500.
  const double needed = std::min(wanted, bucket.capacity);
  if (needed <= bucket.tokens) {
    bucket.tokens -= wanted;
    return steady_clock::duration::zero();
  }
  // Rounded up, so the wake-up finds the bytes there instead of spinning on a sliver.
  const double seconds = (needed - bucket.tokens) / bucket.tokensPerSecond;
  // With 200 tokens, a rate of 1000 and 500 bytes needed, this gives 0.3 s, so 300000
  // microseconds.
  return std::chrono::ceil<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
}

awaitable<void> BandwidthLimiter::consume(std::shared_ptr<tokenBucket> bucket, size_t size,
                                          int64_t limit) {
  std::optional<asio::steady_timer> timer;
  for (;;) {
    const steady_clock::duration delay = take(*bucket, size, limit);
    if (delay == steady_clock::duration::zero()) co_return;
    // The timer is built only on the first wait, on the calling coroutine's executor, so a chunk
    // that needs no wait creates none.
    if (!timer) {
      auto executor = co_await asio::this_coro::executor;
      timer.emplace(executor);
    }
    timer->expires_after(delay);
    boost::system::error_code ec;
    // The wait's error is ignored: whether the wait ended early or on time, the loop simply calls
    // take again.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

awaitable<void> BandwidthLimiter::wait(std::string_view key, int64_t limit, size_t size) {
  std::shared_ptr<tokenBucket> bucket = Bucket(key);
  if (!bucket) {
    // Two first chunks may race here; the table keeps the later bucket, the other serves only
    // its creator's chunk.
    bucket = newBucket(limit, clock_());
    buckets_.Set(key, bucket);
  }
  co_await consume(std::move(bucket), size, limit);
}

std::shared_ptr<tokenBucket> BandwidthLimiter::Bucket(std::string_view key) const {
  std::shared_ptr<tokenBucket> out;
  buckets_.Visit(key, [&](const std::shared_ptr<tokenBucket>& b) { out = b; });
  return out;
}

void BandwidthLimiter::Sweep() {
  const steady_clock::time_point cutoff = clock_() - kBucketIdleTime;
  std::vector<std::string> idle;
  // Keys are gathered during the walk and deleted after it. lastRefill is read under the bucket
  // mutex because take writes it.
  buckets_.Range([&](const std::string& key, const std::shared_ptr<tokenBucket>& bucket) {
    std::lock_guard lock(bucket->mu);
    if (bucket->lastRefill < cutoff) idle.push_back(key);
    return true;
  });
  for (const std::string& key : idle) buckets_.Delete(key);
}

void InitBandwidth() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_bandwidth.store(detail::createWithSweep<BandwidthLimiter>(kBandwidthSweepPeriod),
                      std::memory_order_release);
  });
}

BandwidthLimiter* GetBandwidthLimiter() { return g_bandwidth.load(std::memory_order_acquire); }

// A limit of 1000 gives 1000-byte chunks, a limit of 0 gives 1-byte chunks and a limit of 100000
// gives 32768-byte chunks.
size_t limitedWriter::chunkSize() const {
  return static_cast<size_t>(
      std::clamp<int64_t>(limit_, 1, static_cast<int64_t>(kBandwidthChunkBytes)));
}

void limitedWriter::SetWriteDeadline(steady_clock::time_point deadline) {
  if (deadline == steady_clock::time_point::max()) {
    write_timeout_ = steady_clock::duration::max();
  } else {
    // The deadline is kept as a duration from now so Write can re-arm it after each token wait; a
    // deadline already past becomes zero.
    write_timeout_ = std::max(deadline - steady_clock::now(), steady_clock::duration::zero());
  }
  w_.SetWriteDeadline(deadline);
}

awaitable<limitedWriter::Written> limitedWriter::Write(std::string_view data) {
  Written out;
  const size_t chunk_size = chunkSize();
  while (static_cast<size_t>(out.count) < data.size()) {
    const std::string_view chunk = data.substr(static_cast<size_t>(out.count), chunk_size);
    if (limiter_) {
      co_await limiter_->wait(key_, limit_, chunk.size());
      if (write_timeout_ != steady_clock::duration::max()) {
        w_.SetWriteDeadline(steady_clock::now() + write_timeout_);
      }
    }
    const int64_t before = w_.BytesWritten();
    out.result = co_await w_.Write(chunk);
    if (!out.result) {
      // On failure, only the bytes the inner writer counted during this chunk are added, and a
      // negative difference counts as zero.
      out.count += std::max<int64_t>(w_.BytesWritten() - before, 0);
      co_return out;
    }
    out.count += static_cast<int64_t>(chunk.size());
  }
  co_return out;
}

awaitable<Result<void>> rateLimitedResponseWriter::Write(std::string_view data) {
  // The byte count is dropped; callers through the ResponseWriter interface get only the result.
  limitedWriter::Written written = co_await w_.Write(data);
  co_return written.result;
}

}  // namespace quarrow::ratelimit
