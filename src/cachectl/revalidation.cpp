/*
 * Refreshes warm cache objects shortly before they expire and turns sharded objects back into
 * whole files. findCandidates walks every key: a key holding the shard marker contributes its base
 * key for promotion, and any other key that was recently accessed, has a long enough TTL and is
 * near its expiry becomes a revalidation candidate. proactiveRevalidation runs these jobs on a
 * bounded set of workers on one executor. revalidateItem sends a GET, conditional when an ETag is
 * known, and on 200 stores the new body or on 304 renews the record; promote fetches the whole
 * object and purges the shards. Each request runs under a Deadline that cancels the whole
 * exchange.
 */
#include "cachectl/revalidation.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "cache/expiry.h"
#include "cache/files.h"
#include "cache/key.h"
#include "logger/format.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "net/client/client.h"
#include "upstream/balancer.h"
#include "upstream/do_request.h"
#include "zone/registry.h"

namespace quarrow::cachectl {
namespace {

using cache::CacheMeta;
using Response = std::unique_ptr<net::client::ClientResponse>;

// The part of a key before this marker is the whole object's key; promote also purges by that key
// followed by the marker.
constexpr std::string_view kShardMarker = "#shard";
constexpr auto kRevalidateTimeout = std::chrono::seconds(30);
constexpr auto kPromoteTimeout = std::chrono::seconds(120);
constexpr std::string_view kRevalidatorAgent = "Quarrow-Revalidator/1.0";
constexpr std::string_view kPromoterAgent = "Quarrow-Promoter/1.0";
constexpr size_t kCopyChunk = 64 * 1024;

// Formats a cache time for a log field.
std::string rfc3339(cache::Time t) {
  std::string out;
  logger::detail::AppendRfc3339(out, t);
  return out;
}

// Where the object of a key is fetched from.
struct Target {
  std::string host;
  std::string url;  // the upstream's base URL followed by the key's path and query
  bool insecure = false;
  bool plain_http = false;
};
enum class NoTarget { kNoPath, kNoZone, kNoUpstream };

// The key is a host followed by a path: for "example.com/a?x" the host is "example.com" and the
// URL is the picked upstream's URL followed by "/a?x". A key with no slash, an unknown zone, a
// zone without a balancer and a pick without a URL each give their own error, which callers count
// differently.
tl::expected<Target, NoTarget> targetOf(std::string_view key) {
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) return tl::unexpected(NoTarget::kNoPath);
  Target t;
  t.host = std::string(key.substr(0, slash));
  auto zone = zone::GetZone(t.host);
  if (!zone) return tl::unexpected(NoTarget::kNoZone);
  if (!zone->Balancer) return tl::unexpected(NoTarget::kNoUpstream);
  upstream::Pick pick = zone->Balancer->Select("");
  if (pick.upstream == nullptr || pick.upstream->URL.empty()) {
    return tl::unexpected(NoTarget::kNoUpstream);
  }
  t.url = pick.upstream->URL + std::string(key.substr(slash));
  t.insecure = pick.upstream->Insecure;
  t.plain_http = pick.upstream->IsHTTP;
  return t;
}

// The request's time limit covers the whole exchange, body included: when it ends, the request's
// cancellation fires and whatever is still reading fails.
class Deadline {
 public:
  // The handler holds its own shared pointer to the signal, so it can still fire the cancellation
  // safely once the Deadline is gone.
  Deadline(const asio::any_io_executor& ex, std::chrono::seconds limit)
      : timer_(ex), cancel_(std::make_shared<net::http::CancelSignal>()) {
    timer_.expires_after(limit);
    timer_.async_wait([cancel = cancel_](boost::system::error_code ec) {
      if (!ec) cancel->Cancel();
    });
  }
  // A cancelled timer calls the handler with an error, and the handler then leaves the signal
  // untouched.
  ~Deadline() { timer_.cancel(); }
  const std::shared_ptr<net::http::CancelSignal>& signal() const { return cancel_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<net::http::CancelSignal> cancel_;
};

// Host and TLS server name carry the key's host, not the upstream's, so the upstream is asked for
// the key's own site.
net::client::ClientRequest getRequest(const Target& t, std::string_view agent,
                                      const std::shared_ptr<net::http::CancelSignal>& cancel) {
  net::client::ClientRequest req;
  req.method = "GET";
  req.url = t.url;
  req.headers.Set("Host", t.host);
  req.headers.Set("User-Agent", agent);
  req.tls_server_name = t.host;
  req.cancel = cancel;
  return req;
}

awaitable<Result<Response>> send(net::client::ClientRequest& req, const Target& t) {
  // Start-up builds the clients; a process that did not (tests) gets them on first use.
  if (!upstream::upstreamClients().plain) (void)upstream::InitUpstreamClients();
  auto response = co_await upstream::doRequest(req, t.insecure, t.plain_http);
  co_return response;
}

// Reads the body to its end so that the connection can be used again.
awaitable<void> discard(net::http::Body& body) {
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto n = co_await body.Read(buf);
    // A failed read also ends the drain, without being reported.
    if (!n || *n == 0) co_return;
  }
}

struct Copied {
  int64_t bytes = 0;
  bool over_limit = false;  // stopped after more than the limit arrived
};

// Streams the body into a new file at `path`; stops once more than `limit` bytes arrived.
awaitable<Result<Copied>> copyToFile(net::http::Body& body, const std::string& path,
                                     int64_t limit) {
  // O_TRUNC lets a leftover file at the same temp path be overwritten; on failure the body is
  // still drained before the error is returned.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    co_await discard(body);
    co_return Fail(cache::files::osError("open", path, errno));
  }
  std::vector<char> buf(kCopyChunk);
  Copied out;
  // Starts as a success with zero bytes, so a body that is empty from the start yields bytes == 0.
  Result<Copied> result = out;
  for (;;) {
    auto n = co_await body.Read(buf);
    if (!n) {
      result = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    size_t done = 0;
    // Partial writes continue from where they stopped; EINTR retries, any other error leaves done
    // short of n.
    while (done < *n) {
      ssize_t w = ::write(fd, buf.data() + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) break;
      done += static_cast<size_t>(w);
    }
    if (done < *n) {
      result = Fail(cache::files::osError("write", path, errno));
      break;
    }
    // The limit is checked only after a whole chunk is written, so the file can exceed it by part
    // of a chunk: with a limit of 100 and 64-byte chunks, the second chunk makes 128 > 100 and the
    // file keeps all 128 bytes.
    result->bytes += static_cast<int64_t>(*n);
    if (result->bytes > limit) {
      result->over_limit = true;
      break;
    }
  }
  ::close(fd);
  co_return result;
}

// The record after a revalidation answer: expiry from the answer's headers alone.
std::shared_ptr<CacheMeta> renewed(const CacheMeta& old, const net::http::Headers& headers,
                                   cache::Time now) {
  // Starts from a copy of the old record, so fields, status and length carry over; a response
  // without an ETag keeps the old one.
  auto record = std::make_shared<CacheMeta>(old);
  record->ExpiresAt = cache::parseCacheExpiry(headers, now);
  record->TTL = cache::ttlSeconds(now, record->ExpiresAt);
  record->LastChecked = now;
  if (auto etag = headers.Get("ETag"); !etag.empty()) record->ETag = std::string(etag);
  return record;
}

awaitable<Outcome> storeChanged(cache::Cache& cache, const std::string& key,
                                const std::string& hash, const CacheMeta& old,
                                net::client::ClientResponse& response) {
  std::string temp = cache.tempPath(hash);
  // No size cap here; a failed copy or a body below the store's minimum counts as a failure and
  // the temp file is removed.
  auto copied = co_await copyToFile(*response.body, temp, INT64_MAX);
  if (!copied || copied->bytes < cache::kMinObjectSize) {
    cache::files::removeFile(temp);
    co_return Outcome::kFailed;
  }
  cache::Time now = cache.now();
  auto record = renewed(old, response.headers, now);
  record->Header = cache::HeaderMapOf(response.headers);
  record->StatusCode = 200;
  record->CachedAt = now;
  record->ContentLength = copied->bytes;
  // The old record goes before the new body is moved into place and the new one follows, so no
  // reader ever pairs a record with a body it does not describe.
  if (auto published = cache.publishObject(hash, temp, record); !published) {
    // After a failure at the body stage the temp file is still in place and has to be removed
    // here.
    if (published.error().stage == cache::PublishFailure::kBody) {
      cache::files::removeFile(temp);
    } else {
      cache.deleteItem(key);  // both files are gone: so is the object
    }
    co_return Outcome::kFailed;
  }
  logger::App().Debug().Str("key", key).Int("bytes", copied->bytes).Str(
      "newExpiry", rfc3339(record->ExpiresAt)).Msg("Cache item revalidated (200 - content changed)");
  co_return Outcome::kSuccess;
}

awaitable<Outcome> storeRenewed(cache::Cache& cache, const std::string& key,
                                const std::string& hash, const CacheMeta& old,
                                net::client::ClientResponse& response) {
  // A 304 carries no new body, but it is drained so that the connection can be used again.
  co_await discard(*response.body);
  auto record = renewed(old, response.headers, cache.now());
  if (!cache.replaceRecord(hash, record)) co_return Outcome::kFailed;
  logger::App().Debug().Str("key", key).Str("newExpiry", rfc3339(record->ExpiresAt)).Msg(
      "Cache item revalidated (304)");
  co_return Outcome::kSuccess;
}

struct Candidate {
  std::string key;
  std::string hash;
  std::shared_ptr<const CacheMeta> record;
};

struct Candidates {
  std::vector<Candidate> revalidate;
  // Many shard keys share one base key; the set keeps one promotion per object.
  std::set<std::string> promote;  // each object once
};

Candidates findCandidates(cache::Cache& cache, const RevalidationSettings& s, cache::Time now) {
  using std::chrono::nanoseconds;
  Candidates out;
  // Unix seconds from which an access counts as warm: with now at 1,000,000 and a one-hour window,
  // the last access must be at 996,400 or later.
  int64_t warm = cache::unixSeconds(now) -
                 std::chrono::duration_cast<std::chrono::seconds>(s.warm_window).count();
  auto isWarm = [&](const std::string& hash) {
    bool warm_hit = false;
    // Visit runs the callback only for a hash with an access cell, so a hash without one is never
    // warm.
    cache.lastAccessMap().Visit(hash, [&](const cache::AccessCell& c) { warm_hit = c->load() >= warm; });
    return warm_hit;
  };
  int64_t min_ttl = std::chrono::duration_cast<std::chrono::seconds>(s.min_ttl).count();
  cache.keyToHash().Range([&](const std::string& key, const std::string& hash) {
    size_t shard = key.find(kShardMarker);
    if (shard != std::string::npos) {
      // Shard keys are never revalidated themselves; a warm shard only queues its base key, and
      // only when promotion is on.
      if (s.promote_to_full && isWarm(hash)) out.promote.insert(key.substr(0, shard));
      return true;
    }
    if (!isWarm(hash)) return true;
    auto record = cache.loadRecord(hash);
    // A missing record or a TTL below the minimum leaves the key out.
    if (!record || record->TTL < min_ttl) return true;
    nanoseconds left = record->ExpiresAt - now;
    // In 128 bits: a hand-edited record may carry any TTL.
    __int128 window = static_cast<__int128>(s.ttl_threshold_percent) * record->TTL * 1'000'000'000 / 100;
    // With a 10% threshold and a TTL of 3600 s the window is 360 s: the key qualifies when it has
    // between just over 0 and 360 s left, while an already expired one does not.
    if (left > nanoseconds::zero() && left.count() <= window) {
      out.revalidate.push_back(Candidate{key, hash, std::move(record)});
    }
    return true;
  });
  return out;
}

}  // namespace

RevalidationSettings RevalidationSettings::From(const config::AppConfig& cfg) {
  RevalidationSettings s;
  s.warm_window = cfg.GetRevalidateWarmWindow();
  s.ttl_threshold_percent = cfg.GetRevalidateTTLThreshold();
  s.min_ttl = cfg.GetRevalidateMinTTL();
  s.concurrency = cfg.GetRevalidateConcurrency();
  s.promote_to_full = cfg.GetRevalidatePromoteToFull();
  s.max_promote_size = cfg.GetRevalidateMaxPromoteSize();
  return s;
}

// A value outside the three cases also falls through to "failed".
std::string_view OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSuccess:
      return "success";
    case Outcome::kSkipped:
      return "skipped";
    case Outcome::kFailed:
      break;
  }
  return "failed";
}

// A key without a path or a zone is skipped and one without an upstream fails; without an ETag no
// If-None-Match is sent, so the answer is a 200 whose body replaces the stored one.
awaitable<Outcome> revalidateItem(cache::Cache& cache, const std::string& key,
                                  const std::string& hash, std::shared_ptr<const CacheMeta> record) {
  auto target = targetOf(key);
  if (!target) {
    co_return target.error() == NoTarget::kNoUpstream ? Outcome::kFailed : Outcome::kSkipped;
  }
  // The deadline lives until the function returns, so the 30 s also cover copying a changed body
  // into the cache.
  Deadline deadline(co_await asio::this_coro::executor, kRevalidateTimeout);
  auto req = getRequest(*target, kRevalidatorAgent, deadline.signal());
  if (!record->ETag.empty()) req.headers.Set("If-None-Match", record->ETag);
  auto sent = co_await send(req, *target);
  if (!sent) co_return Outcome::kFailed;
  auto& response = **sent;
  if (response.status == 200) {
    auto outcome = co_await storeChanged(cache, key, hash, *record, response);
    co_return outcome;
  }
  if (response.status == 304) {
    auto outcome = co_await storeRenewed(cache, key, hash, *record, response);
    co_return outcome;
  }
  // Any status besides 200 and 304 fails, after the body is drained.
  co_await discard(*response.body);
  co_return Outcome::kFailed;
}

namespace {

awaitable<Outcome> promote(cache::Cache& cache, const std::string& key, int64_t max_size) {
  // A whole object already stored under the key makes the promotion unnecessary.
  if (cache.keyToHash().Has(key)) co_return Outcome::kSkipped;
  std::string hash = cache::hashKey(key);
  logger::App().Debug().Str("key", key).Msg("Promoting shards to full file");
  auto target = targetOf(key);
  if (!target) {
    // Here only a missing zone is skipped; a key without a path or without an upstream counts as a
    // failure.
    co_return target.error() == NoTarget::kNoZone ? Outcome::kSkipped : Outcome::kFailed;
  }
  Deadline deadline(co_await asio::this_coro::executor, kPromoteTimeout);
  auto req = getRequest(*target, kPromoterAgent, deadline.signal());
  auto sent = co_await send(req, *target);
  if (!sent) {
    logger::App().Error().Err(sent.error()).Str("url", target->url).Msg("Promotion request failed");
    co_return Outcome::kFailed;
  }
  auto& response = **sent;
  if (response.status != 200) {
    co_await discard(*response.body);
    co_return Outcome::kFailed;
  }
  // The announced length is refused before any of the body is read, and counts as skipped rather
  // than failed.
  if (response.content_length > max_size) {
    logger::App().Warn().Str("key", key).Int("size", response.content_length).Msg(
        "Skipping promotion: file too large");
    co_return Outcome::kSkipped;
  }
  std::string temp = cache.tempPath(hash);
  // Beyond the largest object the store takes, the rest of the body would only be thrown away.
  int64_t limit = std::min(max_size, cache::kMaxObjectSize);
  auto copied = co_await copyToFile(*response.body, temp, limit);
  if (!copied) {
    cache::files::removeFile(temp);
    co_return Outcome::kFailed;
  }
  // Catches bodies that announced no length or a smaller one than they delivered.
  if (copied->bytes > max_size) {
    cache::files::removeFile(temp);
    logger::App().Warn().Str("key", key).Int("size", copied->bytes).Msg(
        "Aborting promotion: streamed file too large");
    co_return Outcome::kFailed;
  }
  if (copied->bytes < cache::kMinObjectSize) {
    cache::files::removeFile(temp);
    logger::App().Warn().Str("key", key).Int("size", copied->bytes).Int(
        "minRequired", cache::kMinObjectSize).Msg("Aborting promotion: streamed file too small");
    co_return Outcome::kFailed;
  }
  cache::Time now = cache.now();
  cache::CacheItem item;
  item.Header = cache::HeaderMapOf(response.headers);
  item.StatusCode = 200;
  item.ExpiresAt = cache::parseCacheExpiry(response.headers, now);
  item.ETag = std::string(response.headers.Get("ETag"));
  item.LastChecked = now;
  // Refused above the store's own limit (the body was cut there): the shards stay.
  if (!cache.SetFromFile(key, temp, copied->bytes, item)) co_return Outcome::kFailed;
  (void)cache.PurgePrefix(key + std::string(kShardMarker));
  logger::App().Info().Str("key", key).Int("size", copied->bytes).Msg(
      "Successfully promoted shards to full file");
  co_return Outcome::kSuccess;
}

}  // namespace

// Counts each promotion's outcome in the metrics; proactiveRevalidation's own counts leave
// promotions out.
awaitable<Outcome> promoteToFullFile(cache::Cache& cache, const std::string& key,
                                     int64_t max_size) {
  Outcome outcome = co_await promote(cache, key, max_size);
  metrics::IncCachePromotion(OutcomeText(outcome));
  co_return outcome;
}

awaitable<PassCounts> proactiveRevalidation(cache::Cache& cache,
                                            const RevalidationSettings& settings) {
  // One clock reading is used for every warmth and expiry test of the pass.
  Candidates found = findCandidates(cache, settings, cache.now());
  PassCounts counts;
  // Promotions run only in a pass that also has revalidations to do.
  if (found.revalidate.empty()) co_return counts;
  logger::App().Debug().Uint("candidates", found.revalidate.size()).Msg(
      "Proactive revalidation starting");

  std::vector<std::string> promotions(found.promote.begin(), found.promote.end());
  size_t jobs = found.revalidate.size() + promotions.size();
  counts.promotions = promotions.size();
  // A fixed set of workers takes the jobs in order: revalidations first, then promotions, never
  // more than `concurrency` at once. All of them run on this executor, so the counts need no lock.
  size_t next = 0;
  // For example, 5 jobs with concurrency 0 give one worker, and with concurrency 8 give five.
  size_t workers = std::min<size_t>(jobs, static_cast<size_t>(std::max<int64_t>(1, settings.concurrency)));
  size_t running = workers;
  auto ex = co_await asio::this_coro::executor;
  // Set to the largest time point, the timer never expires on its own: only the last worker's
  // cancel wakes the wait below.
  asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
  auto worker = [&]() -> awaitable<void> {
    while (next < jobs) {
      // Claiming a job by increment is enough because every worker runs on this one executor and
      // switches only at co_await.
      size_t job = next++;
      if (job < found.revalidate.size()) {
        const Candidate& c = found.revalidate[job];
        Outcome outcome = co_await revalidateItem(cache, c.key, c.hash, c.record);
        if (outcome == Outcome::kSuccess) {
          ++counts.revalidated;
        } else if (outcome == Outcome::kSkipped) {
          ++counts.skipped;
        } else {
          ++counts.failed;
        }
      } else {
        co_await promoteToFullFile(cache, promotions[job - found.revalidate.size()],
                                   settings.max_promote_size);
      }
    }
    // The last worker to finish wakes the waiting pass.
    if (--running == 0) all_done.cancel();
  };
  for (size_t i = 0; i < workers; ++i) asio::co_spawn(ex, worker(), asio::detached);
  boost::system::error_code ec;
  // When every worker has finished before the first wait, running is already zero and no wait
  // starts; otherwise the loop waits until the cancel.
  while (running > 0) {
    co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // A pass that only skipped logs nothing here.
  if (counts.revalidated > 0 || counts.failed > 0) {
    logger::App().Info().Int("revalidated", counts.revalidated).Int("skipped", counts.skipped).Int(
        "failed", counts.failed).Msg("Proactive revalidation complete");
  }
  // The metrics are bumped on every pass that reaches here, with zero counts included.
  metrics::IncCacheRevalidation("success", counts.revalidated);
  metrics::IncCacheRevalidation("skipped", counts.skipped);
  metrics::IncCacheRevalidation("failed", counts.failed);
  co_return counts;
}

}  // namespace quarrow::cachectl
