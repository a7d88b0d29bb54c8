// Per-client bandwidth limits: one token bucket per key ("bw:" + zone + ":" + client address), and
// the response writer that paces a body through it. Waiting for tokens is a timer on the writing
// coroutine's own executor, so a throttled download never holds a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "atomicmap/map.h"
#include "common/result.h"
#include "net/asio.h"
#include "net/http/response_writer.h"

namespace quarrow::ratelimit {

using MonotonicClock = std::chrono::steady_clock::time_point (*)();
inline std::chrono::steady_clock::time_point steadyNow() {
  return std::chrono::steady_clock::now();
}

// Chunks this small keep the pace smooth and bound a single wait.
inline constexpr size_t kBandwidthChunkBytes = 32768;
inline constexpr std::chrono::seconds kBandwidthSweepPeriod{300};
// A bucket without a chunk for this long is dropped; the next response starts full again.
inline constexpr std::chrono::seconds kBucketIdleTime{300};

struct tokenBucket {
  std::mutex mu;
  double tokens = 0;  // bytes that may be sent now
  double tokensPerSecond = 0;
  double capacity = 0;  // a full bucket holds one second's allowance
  std::chrono::steady_clock::time_point lastRefill;
};

class BandwidthLimiter {
 public:
  explicit BandwidthLimiter(MonotonicClock clock = &steadyNow) : clock_(clock) {}
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  // Returns once `size` bytes may be sent under `key` at `limit` bytes per second (and took them).
  awaitable<void> wait(std::string_view key, int64_t limit, size_t size);
  // Takes `size` bytes from `bucket`, sleeping (without the lock) until it holds them.
  awaitable<void> consume(std::shared_ptr<tokenBucket> bucket, size_t size, int64_t limit);
  // One attempt of `consume`: refills, then takes the bytes and returns zero, or returns how long
  // until the bucket will hold them. A request above the capacity waits for a full bucket and
  // takes it below zero, so no size waits for ever.
  std::chrono::steady_clock::duration take(tokenBucket& bucket, size_t size, int64_t limit);

  // Drops buckets idle for longer than kBucketIdleTime.
  void Sweep();
  size_t BucketCount() const { return buckets_.Len(); }
  // The bucket under `key`, or null.
  std::shared_ptr<tokenBucket> Bucket(std::string_view key) const;

 private:
  MonotonicClock clock_;
  atomicmap::Map<std::shared_ptr<tokenBucket>> buckets_;
};

// Creates the process-wide bandwidth limiter and its sweep; later calls do nothing.
void InitBandwidth();
// nullptr until InitBandwidth ran (writers then pass bytes unpaced).
BandwidthLimiter* GetBandwidthLimiter();

// Writes bodies to `w` in chunks paced by the bucket of `key`. Chunks are cut to the limit when
// it is below kBandwidthChunkBytes, so every chunk fits a full bucket and low limits still flow
// at their average rate.
class limitedWriter {
 public:
  limitedWriter(net::http::ResponseWriter& w, std::string key, int64_t limit,
                BandwidthLimiter* limiter = GetBandwidthLimiter())
      : w_(w), key_(std::move(key)), limit_(limit), limiter_(limiter) {}

  struct Written {
    int64_t count = 0;
    Result<void> result;
  };
  // Writes all of `data`; on a failed write returns the count written before it and the error.
  awaitable<Written> Write(std::string_view data);

  // The client's inactivity limit, re-armed before every chunk: time spent waiting for tokens is
  // not time the client spent not reading.
  void SetWriteDeadline(std::chrono::steady_clock::time_point deadline);

 private:
  size_t chunkSize() const;

  net::http::ResponseWriter& w_;
  std::string key_;
  int64_t limit_;
  BandwidthLimiter* limiter_;
  std::chrono::steady_clock::duration write_timeout_ = std::chrono::steady_clock::duration::max();
};

// A response writer whose body goes through a limitedWriter; status and headers go straight to
// the wrapped writer.
class rateLimitedResponseWriter final : public net::http::ResponseWriter {
 public:
  rateLimitedResponseWriter(net::http::ResponseWriter& inner, std::string key, int64_t limit,
                            BandwidthLimiter* limiter = GetBandwidthLimiter())
      : inner_(inner), w_(inner, std::move(key), limit, limiter) {}

  net::http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  void WriteHeaderWith(int status,
                       std::shared_ptr<const net::http::PreparedFields> fields) override {
    inner_.WriteHeaderWith(status, std::move(fields));
  }
  awaitable<Result<void>> Write(std::string_view data) override;
  awaitable<Result<void>> Flush() override { return inner_.Flush(); }
  bool HeaderWritten() const override { return inner_.HeaderWritten(); }
  int Status() const override { return inner_.Status(); }
  int64_t BytesWritten() const override { return inner_.BytesWritten(); }
  net::http::Headers& Trailers() override { return inner_.Trailers(); }
  void SetWriteDeadline(std::chrono::steady_clock::time_point deadline) override {
    w_.SetWriteDeadline(deadline);
  }
  awaitable<Result<std::unique_ptr<net::http::Stream>>> Hijack() override {
    return inner_.Hijack();
  }
  void Abort() override { inner_.Abort(); }
  bool Aborted() const override { return inner_.Aborted(); }

 private:
  net::http::ResponseWriter& inner_;
  limitedWriter w_;
};

}  // namespace quarrow::ratelimit
