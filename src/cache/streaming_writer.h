// Filling the cache while a response streams to its client, and serving cached objects back.
//
// StreamingCacheWriter wraps the client's writer: every body byte goes to the client first and
// then into a spool file, which Finalize turns into a cache object. The client never waits for
// the cache and never sees its problems: a copy that grows too large or cannot be written is
// dropped silently and the response goes on.
//
// The writer is driven by the one coroutine that relays the response. Spool writes and the
// publication go to the I/O pool in large blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "cache/fill.h"
#include "common/result.h"
#include "net/asio.h"
#include "net/http/body.h"
#include "net/http/response_writer.h"

namespace quarrow::cache {

// The cap on a whole object, and the spool block written at once.
inline constexpr int64_t kMaxWholeObjectSize = 104857600;
inline constexpr size_t kSpoolBlockBytes = 256 * 1024;

// How stored fields become a client's: the names the edge owns (never replayed) and the edge's
// own fields, set after the stored ones together with "Edge-Cache".
struct ReplayPolicy {
  bool (*edge_owned)(std::string_view name);
  void (*edge_fields)(net::http::Headers& out, std::string_view edge_cache);
  // edge_fields prepared, all replacing: the same object for as long as they stay the same, so a
  // head prepared once per cached object can be reused while it is. Null: heads are rebuilt for
  // every response.
  std::shared_ptr<const net::http::PreparedFields> (*edge_prepared)(std::string_view edge_cache) =
      nullptr;
};

class StreamingCacheWriter final : public net::http::ResponseWriter {
 public:
  StreamingCacheWriter(net::http::ResponseWriter& writer, Cache& cache, std::string key,
                       std::string temp_path, int fd, int64_t max_size);
  ~StreamingCacheWriter() override;
  StreamingCacheWriter(const StreamingCacheWriter&) = delete;
  StreamingCacheWriter& operator=(const StreamingCacheWriter&) = delete;

  void SetCacheMeta(Time expires_at, std::string etag);
  // The announced body length; Finalize refuses a body of another length. n <= 0 means none.
  void SetExpectedSize(int64_t n);
  // Lets the followers of `fill` read this response: they get the head at WriteHeader and the
  // body as it is spooled. While any follows, a client that goes away does not stop the fill.
  void ShareWith(std::shared_ptr<Fill> fill);

  net::http::Headers& Header() override { return writer_.Header(); }
  // Effective once: records status and fields, then passes the status on.
  void WriteHeader(int status) override;
  awaitable<Result<void>> Write(std::string_view data) override;
  // Flushes the client and what is spooled so far (followers see it).
  awaitable<Result<void>> Flush() override;
  bool HeaderWritten() const override { return writer_.HeaderWritten(); }
  int Status() const override { return writer_.Status(); }
  int64_t BytesWritten() const override { return writer_.BytesWritten(); }
  net::http::Headers& Trailers() override { return writer_.Trailers(); }
  void SetWriteDeadline(std::chrono::steady_clock::time_point deadline) override {
    writer_.SetWriteDeadline(deadline);
  }
  // Drops the cache copy and ends the client's response as failed.
  void Abort() override;
  bool Aborted() const override { return writer_.Aborted(); }

  // Publishes the spooled body as the key's object; see the error texts in the source. No error
  // when the copy was dropped earlier (that was logged then).
  awaitable<Result<void>> Finalize();

  int64_t spooledBytes() const { return bytes_written_; }

 private:
  awaitable<void> writeSpool();
  void dropCopy(bool keep_for_followers);
  Result<void> reject(Error error);
  Result<void> publish();

  net::http::ResponseWriter& writer_;
  Cache& cache_;
  std::string key_;
  std::string hash_;
  std::string temp_path_;
  int fd_;
  int64_t max_size_;
  int64_t expected_size_ = -1;
  Time expires_at_{};
  std::string etag_;
  HeaderMap header_;
  int status_code_ = 0;
  bool header_written_ = false;
  int64_t bytes_written_ = 0;  // in the spool file
  std::unique_ptr<char[]> block_;
  size_t block_len_ = 0;
  // The copy is no longer headed for the cache (too large, a failed write, aborted).
  bool exceeded_ = false;
  bool aborted_ = false;
  bool finished_ = false;
  // The spool goes on for followers only; its file name is already gone.
  bool followers_only_ = false;
  bool client_gone_ = false;
  Error client_error_;
  std::shared_ptr<Fill> fill_;
};

// A writer whose spool file is open, or null (logged) when it cannot be created.
awaitable<std::unique_ptr<StreamingCacheWriter>> NewStreamingCacheWriter(
    Cache& cache, net::http::ResponseWriter& writer, std::string_view key, int64_t max_size);

// Where a body copy ended.
struct StreamBodyResult {
  int64_t bytes = 0;
  Result<void> status;
  bool upstream_failed = false;  // the read side failed (else the write side, if any)
};
// Copies `body` into `w` in 32 KiB reads until it ends; stops at the first failure. When the
// origin pauses, what was written is flushed. Trailers follow a complete body.
awaitable<StreamBodyResult> StreamBody(net::http::ResponseWriter& w, net::http::Body& body);

// Serves the key's whole object: stored status and fields (less the edge's own), the edge's
// fields, "Edge-Cache" = `edge_cache`, and the body. False only when nothing was written (no
// record, no body, or a body that no longer matches its record).
awaitable<bool> StreamTo(Cache& cache, std::string_view key, net::http::ResponseWriter& w,
                         std::string_view edge_cache, const ReplayPolicy& policy);

// StreamTo for a record the caller has just looked up (Cache::Lookup, which touched its access
// time): the same answer without a second lookup or touch. `key` names the object in the log.
awaitable<bool> StreamRecord(Cache& cache, const std::string& hash,
                             const std::shared_ptr<const CacheMeta>& record, std::string_view key,
                             net::http::ResponseWriter& w, std::string_view edge_cache,
                             const ReplayPolicy& policy);

// Serves a response from another request's fill: its head, then the body as it is spooled.
// Returns false when the fill's response is not shared (nothing written; ask the origin).
awaitable<bool> StreamFill(FillReader& fill, net::http::ResponseWriter& w,
                           std::string_view edge_cache, const ReplayPolicy& policy);

}  // namespace quarrow::cache
