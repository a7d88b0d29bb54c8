/*
 * Fetches one byte range (a shard) of an object from an upstream and stores it in the disk cache.
 * fetchAndCacheShard sends a ranged GET, retries only on 416, and checks the status and
 * Content-Range before calling store. store spools the body to a temporary file through the I/O
 * pool and checks its size. It then builds the metadata, publishes file and record, and registers
 * the object. A 200 for shard 0 is stored whole under the plain key.
 */
#include "proxy/shard_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/redirect_error.hpp>

#include "cache/cache.h"
#include "cache/expiry.h"
#include "cache/files.h"
#include "cache/io_pool.h"
#include "cache/key.h"
#include "config/config.h"
#include "logger/logger.h"
#include "proxy/client_identity.h"
#include "proxy/edge_headers.h"
#include "proxy/upstream_call.h"
#include "upstream/hop_by_hop.h"

namespace quarrow::proxy {
namespace {

// The shard's own "Range" replaces the client's, and a shard is stored whatever the client's
// validators say, so conditional fields would only get it a 304 or 412 instead of the bytes.
// The request has no body, so the client's framing goes too.
constexpr std::array<std::string_view, 7> kNotCopied = {
    "Range",         "If-None-Match",       "If-Match", "If-Modified-Since",
    "If-Unmodified-Since", "If-Range", "Content-Length"};

// Drops hop-by-hop fields and the kNotCopied names in any letter case, so "if-range" is dropped
// like "If-Range".
bool copied(std::string_view name) {
  if (upstream::isHopByHopHeader(name)) return false;
  for (std::string_view n : kNotCopied) {
    if (net::http::EqualFold(n, name)) return false;
  }
  return true;
}

// Bodies are spooled in pieces of this size; each piece is one write on the I/O pool.
constexpr size_t kSpoolChunk = 1 << 20;

// The views and references in a Fetch point at fetchAndCacheShard's parameters, so a Fetch must
// not outlive that call.
struct Fetch {
  cache::ShardRange shard;
  std::string_view key;
  const net::http::Request& request;
  std::string_view zone;
  cache::Cache& cache;
  int64_t shard_size;

  // The fields every failure record of one fetch carries.
  template <class E>
  logger::Event& warn(E&& ev) const {
    ev.Str("path", request.path).Int("shard", shard.Index);
    return ev;
  }
};

// Writes to a temporary file from the I/O pool; the file is removed unless handed on.
class TempBody {
 public:
  explicit TempBody(std::string path) : path_(std::move(path)) {}
  // Unless keep() ran, the file is removed even after a failed open or an aborted spool. Close and
  // removal run on the destroying thread, not the I/O pool.
  ~TempBody() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) filesRemove(path_);
  }
  TempBody(const TempBody&) = delete;
  TempBody& operator=(const TempBody&) = delete;

  awaitable<Result<void>> open() {
    // RunIo's lambdas capture by reference only: g++ 12 destroys a by-value argument of a
    // co_await expression twice, which a capture with a destructor does not survive.
    auto create = [this] {
      // A descriptor is never negative, so a failure comes back as -errno in the same int and is
      // negated again for osError.
      int opened = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      return opened >= 0 ? opened : -errno;
    };
    int fd = co_await cache::RunIo(create);
    if (fd < 0) co_return Fail(cache::files::osError("open", path_, -fd));
    fd_ = fd;
    co_return Result<void>{};
  }
  awaitable<Result<void>> write(std::string_view data) {
    int fd = fd_;
    // Loops because write may take fewer bytes than asked. EINTR retries, any other error returns
    // errno, and 0 means every byte was written.
    auto write_all = [fd, data]() mutable {
      // string_view and int: nothing to destroy.
      while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return 0;
    };
    int err = co_await cache::RunIo(write_all);
    if (err != 0) co_return Fail(cache::files::osError("write", path_, err));
    co_return Result<void>{};
  }
  // Closes the descriptor; the file stays for publication.
  void keep() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    kept_ = true;
  }
  const std::string& path() const { return path_; }

 private:
  static void filesRemove(const std::string& path) { cache::files::removeFile(path); }
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

struct Spooled {
  int64_t bytes = 0;
  bool too_large = false;
};

// Copies the body into `out`, reading at most `limit` + 1 bytes: one byte over is enough to
// know the answer is too large.
awaitable<Result<Spooled>> spool(net::http::Body& body, TempBody& out, int64_t limit) {
  Spooled s;
  // One 1 MiB buffer is filled across several reads and written only when full or at the end, so
  // each pool write is a whole chunk except possibly the last.
  std::string buf(kSpoolChunk, '\0');
  size_t filled = 0;
  for (;;) {
    size_t room = buf.size() - filled;
    // With limit 10 and a 15-byte body, allowed starts at 11, so at most 11 bytes are read. Once
    // 11 are filled, allowed drops to 0, the 11 bytes are written and too_large is set because 11
    // > 10.
    int64_t allowed = limit + 1 - s.bytes - static_cast<int64_t>(filled);
    if (allowed <= 0) break;
    room = std::min<size_t>(room, static_cast<size_t>(allowed));
    auto n = co_await body.Read(std::span<char>(buf.data() + filled, room));
    if (!n) co_return Fail(n.error());
    if (*n == 0) break;
    filled += *n;
    if (filled == buf.size()) {
      auto w = co_await out.write(std::string_view(buf.data(), filled));
      if (!w) co_return Fail(w.error());
      s.bytes += static_cast<int64_t>(filled);
      filled = 0;
    }
  }
  if (filled > 0) {
    auto w = co_await out.write(std::string_view(buf.data(), filled));
    if (!w) co_return Fail(w.error());
    s.bytes += static_cast<int64_t>(filled);
  }
  s.too_large = s.bytes > limit;
  co_return s;
}

// A 206 is only this shard when it starts at the shard, reaches the shard's end (or the
// object's), and states the object's length: anything else stored under the shard key would put
// wrong bytes into assembled answers.
bool matchesShard(const net::client::ClientResponse& r, const cache::ShardRange& shard) {
  auto cr = cache::parseContentRange(r.headers.Get("Content-Range"));
  // For a 3000000-byte object, shard 0-1048575 needs "bytes 0-1048575/3000000". The last shard,
  // 2097152-3145727, matches "bytes 2097152-2999999/3000000" because Last is capped at Total - 1.
  // An unparsable header fails.
  return cr && cr->First == shard.Start && cr->Last == std::min(shard.End, cr->Total - 1);
}

// For a 206 the answer is Last - First + 1, so "bytes 0-1048575" gives 1048576. The dereference
// relies on matchesShard having parsed the header before store runs. Otherwise the answer is
// content_length, and a negative value is treated by store as unknown.
int64_t expectedBytes(const net::client::ClientResponse& r) {
  if (r.status == 206) {
    auto cr = cache::parseContentRange(r.headers.Get("Content-Range"));
    return cr->Last - cr->First + 1;
  }
  return r.content_length;
}

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // redirect_error keeps the wait's error in ec, so a cancelled timer ends the pause early instead
  // of throwing.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Steps after a usable answer: spool, describe, publish, register.
awaitable<ShardFetch> store(const Fetch& f, net::client::ClientResponse& r) {
  bool whole = r.status == 200;
  // A 200 reaches here only for shard 0, because a 200 for any other index fails earlier. Its body
  // is the whole object, so it goes under the plain key; a 206 goes under shardKey(key, index).
  std::string storage_key = whole ? std::string(f.key) : cache::shardKey(f.key, f.shard.Index);
  if (whole) {
    logger::App().Debug().Str("path", f.request.path).Msg("Caching 200 OK Shard 0 as full file");
  }
  std::string hash = cache::hashKey(storage_key);
  TempBody temp(f.cache.tempPath(hash));
  if (auto opened = co_await temp.open(); !opened) {
    f.warn(logger::App().Warn().Err(opened.error())).Msg("Failed to create temp file for shard");
    co_return ShardFetch::kFailed;
  }
  // A 200 whose whole body exceeds shard_size + kShardSlack is refused as too large, so a whole
  // object is stored only when it fits within that limit.
  const int64_t limit = f.shard_size + kShardSlack;
  auto spooled = co_await spool(*r.body, temp, limit);
  if (!spooled || spooled->bytes == 0) {
    auto ev = logger::App().Warn();
    if (!spooled) ev.Err(spooled.error());
    f.warn(ev).Msg("Failed to write shard data");
    co_return ShardFetch::kFailed;
  }
  if (spooled->too_large) {
    f.warn(logger::App().Warn())
        .Int("bytes", spooled->bytes)
        .Int("limit", limit)
        .Msg("Shard response too large (upstream ignored range or file improper size)");
    co_return ShardFetch::kFailed;
  }
  int64_t expected = expectedBytes(r);
  // A body whose length differs from the announced one is refused. A negative expected value skips
  // the comparison.
  if (expected >= 0 && spooled->bytes != expected) {
    f.warn(logger::App().Warn().Err("response size mismatch: expected " + std::to_string(expected) +
                                    ", got " + std::to_string(spooled->bytes)))
        .Msg("Failed to write shard data");
    co_return ShardFetch::kFailed;
  }
  temp.keep();

  cache::Time now = cache::Clock::now();
  net::http::Headers kept;
  // Only fields that are not hop-by-hop enter the stored header map.
  for (const auto& field : r.headers) {
    if (!upstream::isHopByHopHeader(field.name)) kept.AddCanonical(field.name, field.value);
  }
  auto record = std::make_shared<cache::CacheMeta>();
  record->Key = storage_key;
  record->Header = cache::HeaderMapOf(kept);
  record->StatusCode = r.status;
  record->ExpiresAt = cache::parseCacheExpiry(r.headers, now);
  record->ETag = std::string(r.headers.Get("ETag"));
  record->LastChecked = record->CachedAt = now;
  record->ContentLength = spooled->bytes;
  record->TTL = cache::ttlSeconds(now, record->ExpiresAt);

  cache::Cache& c = f.cache;
  std::string temp_path = temp.path();
  // Runs on the I/O pool. Capturing by reference holds because the coroutine waits for the result
  // before these locals go. A body-stage failure removes the temporary file; a metadata failure
  // leaves it.
  auto publish = [&c, &hash, &temp_path, &record]() {
    auto p = c.publishObject(hash, temp_path, record);
    if (!p && p.error().stage == cache::PublishFailure::kBody) {
      cache::files::removeFile(temp_path);
    }
    return p;
  };
  auto published = co_await cache::RunIo(publish);
  if (!published) {
    bool body = published.error().stage == cache::PublishFailure::kBody;
    f.warn(logger::App().Warn().Err(published.error().error))
        .Msg(body ? "Failed to rename shard file" : "Failed to write shard metadata");
    co_return ShardFetch::kFailed;
  }
  // The object is registered only after both file and record were published.
  c.registerObject(storage_key, hash, now);
  // Shard entries are purged only when the whole body exceeds one shard size. The purge of keys
  // starting with key plus kShardMarker is posted to the I/O pool without being awaited, and its
  // result is ignored.
  if (whole && spooled->bytes > f.shard_size) {
    // Shards stored before are superseded by the whole object.
    std::string prefix = std::string(f.key) + std::string(cache::kShardMarker);
    asio::post(cache::IoPool(), [&c, prefix] { (void)c.PurgePrefix(prefix); });
  }
  logger::App()
      .Debug()
      .Str("path", f.request.path)
      .Int("shard", f.shard.Index)
      .Int("bytes", spooled->bytes)
      .Str("zone", f.zone)
      .Msg("Shard fetched and cached");
  co_return ShardFetch::kCached;
}

}  // namespace

// Builds a GET for the shard from the client's fields minus hop-by-hop ones and kNotCopied. Range,
// CDN-Loop and Host are then set over any copies. The request carries the client's cancel signal,
// and the TLS name is the host without its port.
net::client::ClientRequest buildShardRequest(const cache::ShardRange& shard, std::string_view url,
                                             const net::http::Request& request,
                                             std::string_view node_name) {
  net::client::ClientRequest out;
  out.method = "GET";
  out.url = std::string(url);
  out.cancel = request.cancel;
  out.tls_server_name = extractHost(request.host);
  out.headers.reserve(request.headers.size() + 2);
  for (const auto& f : request.headers) {
    if (copied(f.name)) out.headers.AddCanonical(f.name, f.value);
  }
  // Both ends are inclusive: Start 1048576 and End 2097151 send bytes=1048576-2097151.
  out.headers.Set("Range", "bytes=" + std::to_string(shard.Start) + "-" + std::to_string(shard.End));
  out.headers.Set(kHeaderCdnLoop, node_name);
  out.headers.Set(kHeaderHost, request.host);
  return out;
}

awaitable<ShardFetch> fetchAndCacheShard(cache::ShardRange shard, std::string_view key,
                                         std::string_view url, const net::http::Request& request,
                                         std::string_view zone, const upstream::Upstream& up,
                                         ShardFetchEnv env) {
  // Overrides in env win, with fallbacks when unset: the current cache, the configured shard size
  // when not positive, and callUpstream when no sender is given.
  cache::Cache* c = env.cache != nullptr ? env.cache : cache::Current();
  int64_t shard_size = env.shard_size > 0 ? env.shard_size : config::Get().GetCacheShardSize();
  ShardSender send = env.send ? env.send : ShardSender(callUpstream);
  net::client::ClientRequest req =
      buildShardRequest(shard, url, request, config::Get().ServerName);

  // Only a 416 leads to another attempt, after a pause; every other outcome returns within the
  // same pass. When all kShardAttempts answer 416, the shard is reported beyond the end.
  for (int attempt = 0; attempt < kShardAttempts; ++attempt) {
    if (attempt > 0) co_await pause(kShardRetryPause);
    auto sent = co_await send(req, up.Insecure, up.IsHTTP);
    if (!sent) {
      logger::App()
          .Warn()
          .Err(sent.error())
          .Str("path", request.path)
          .Int("shard", shard.Index)
          .Msg("Failed to fetch shard from upstream");
      co_return ShardFetch::kFailed;
    }
    net::client::ClientResponse& r = **sent;
    if (r.status == 416) {
      logger::App()
          .Debug()
          .Int("status", r.status)
          .Str("path", request.path)
          .Int("shard", shard.Index)
          .Str("contentRange", r.headers.Get("Content-Range"))
          .Int("attempt", attempt)
          .Msg("Shard beyond file size (416)");
      continue;
    }
    // A 200 for a later shard is the whole object where a range was wanted, so nothing is stored.
    // A 200 for shard 0 goes on to be stored whole.
    if (r.status == 200 && shard.Index != 0) {
      logger::App()
          .Warn()
          .Str("path", request.path)
          .Int("shard", shard.Index)
          .Msg("Upstream ignored Range header (got 200 OK), aborting shard cache");
      co_return ShardFetch::kFailed;
    }
    if (r.status != 200 && r.status != 206) {
      logger::App()
          .Debug()
          .Int("status", r.status)
          .Str("path", request.path)
          .Int("shard", shard.Index)
          .Msg("Unexpected status fetching shard");
      co_return ShardFetch::kFailed;
    }
    // Checked before store, which relies on every 206 having a parseable Content-Range.
    if (r.status == 206 && !matchesShard(r, shard)) {
      logger::App()
          .Warn()
          .Str("path", request.path)
          .Int("shard", shard.Index)
          .Str("contentRange", r.headers.Get("Content-Range"))
          .Msg("Upstream answered another range than the shard's, aborting shard cache");
      co_return ShardFetch::kFailed;
    }
    // With no cache, the fetched response is discarded and the shard is reported as failed.
    if (c == nullptr) co_return ShardFetch::kFailed;
    // Named: g++ 12 keeps some temporaries of a co_await expression off the coroutine frame.
    const Fetch fetch{shard, key, request, zone, *c, shard_size};
    ShardFetch stored = co_await store(fetch, r);
    co_return stored;
  }
  co_return ShardFetch::kBeyondEnd;
}

}  // namespace quarrow::proxy
