/*
 * Serves admitted requests from the cache before the origin is asked, and relays the origin's
 * answer afterwards. lookupCache fills req.hash, meta and fresh, then tries these steps in order:
 * a range from a fresh whole object, the whole fresh object, cached shards, and joining a
 * concurrent fill. If none of them answers, it adds If-None-Match from the stored ETag and returns
 * kContinue. relayCacheable strips Server and Alt-Svc and may replace Cache-Control with the
 * rule's TTL. It then dispatches: a 304 against a record renews and replays it, a 206 goes to
 * relayPartialContent, a cacheable status is stored while relayed, and anything else passes
 * through.
 */
#include "proxy/cache_serving.h"

#include <array>

#include "cache/cache.h"
#include "cache/expiry.h"
#include "cache/io_pool.h"
#include "cache/key.h"
#include "cache/streaming_writer.h"
#include "logger/logger.h"
#include "net/http/numbers.h"
#include "proxy/bypass_relay.h"
#include "proxy/cache_ranges.h"
#include "proxy/edge_headers.h"
#include "proxy/errorpage.h"
#include "proxy/forward.h"
#include "proxy/identity.h"

namespace quarrow::proxy {
namespace {

constexpr std::string_view kHeaderRange = "Range";
constexpr std::string_view kHeaderETag = "ETag";
constexpr std::string_view kHeaderContentLength = "Content-Length";

// One policy for every replay of stored answers; replayPolicy() hands the same object to
// cache_ranges.
const cache::ReplayPolicy kReplayPolicy{&isEdgeOwnedHeader, &setEdgeFields, &preparedEdgeFields};

cache::Cache& store() { return *cache::Current(); }

// Fresh strictly before ExpiresAt: a record at its exact expiry instant counts as stale.
bool isFresh(const cache::CacheMeta& meta) { return cache::Clock::now() < meta.ExpiresAt; }

// Requests whose origin answer any other request for the key could use: a GET asking for the
// whole object, unconditionally. Others neither lead nor follow a fill.
bool sharesFills(const net::http::Request& r) {
  // A Range or conditional header makes the origin's answer specific to this request (a part, a
  // 304, a 412), so it could not stand in for a plain GET of the key.
  if (r.method != "GET") return false;
  for (std::string_view name : {"Range", "If-None-Match", "If-Modified-Since", "If-Range",
                                "If-Match", "If-Unmodified-Since"}) {
    if (r.headers.Has(name)) return false;
  }
  return true;
}

// Each call overwrites hash, meta and fresh, so recheck sees a record stored since the first
// lookup.
void lookupRecord(CacheRequest& req) {
  cache::Cache::LookupResult found = store().Lookup(req.key);
  req.hash = std::move(found.hash);
  req.meta = std::move(found.record);
  req.fresh = req.meta && isFresh(*req.meta);
}

// Lookup step 3: the whole fresh object, as the lookup found it (which touched its access time).
awaitable<PhaseResult> serveFresh(CacheRequest& req) {
  net::http::Headers& out = req.state.writer.Header();
  out.Set(kHeaderAcceptRanges, kAcceptRangesBytes);
  // The hash and record found by the lookup are passed on, so the object is not looked up again.
  const bool served = co_await cache::StreamRecord(store(), req.hash, req.meta, req.key,
                                                   req.writer, kEdgeCacheHit, kReplayPolicy);
  if (served) {
    hooks::IncHit(req.state.zone_name);
    // Counts the stored record's status, which need not be 200.
    hooks::IncHTTPCode(req.state.zone_name, static_cast<int>(req.meta->StatusCode));
    co_return PhaseResult::kAnswered;
  }
  logger::App().Warn().Str("key", req.key).Msg(
      "Cache hit but failed to stream full file, falling back to upstream");
  // Removing the field restores the response fields to their state before the attempt, since the
  // request now continues toward the origin.
  out.Del(kHeaderAcceptRanges);
  co_return PhaseResult::kContinue;
}

// Another request is fetching the object: its answer, when stored, is this one's too.
awaitable<PhaseResult> followFill(CacheRequest& req, cache::FillReader& fill) {
  net::http::Headers& out = req.state.writer.Header();
  out.Set(kHeaderAcceptRanges, kAcceptRangesBytes);
  const bool served = co_await cache::StreamFill(fill, req.writer, kEdgeCacheHit, kReplayPolicy);
  if (served) {
    hooks::IncHit(req.state.zone_name);
    hooks::IncHTTPCode(req.state.zone_name, fill->status());
    co_return PhaseResult::kAnswered;
  }
  out.Del(kHeaderAcceptRanges);
  co_return PhaseResult::kContinue;
}

// A fresh object may have appeared while this request waited (a fill it followed ended, or one
// finished between the lookup and the join).
awaitable<PhaseResult> recheck(CacheRequest& req) {
  lookupRecord(req);
  if (!req.fresh) co_return PhaseResult::kContinue;
  co_return co_await serveFresh(req);
}

awaitable<PhaseResult> joinFill(CacheRequest& req) {
  // Exactly one of lead and follow is used: a non-null lead makes this request the leader,
  // otherwise follow is dereferenced.
  cache::FillRegistry::Joined joined = cache::Fills().Join(req.key);
  if (joined.lead) {
    req.lead = cache::FillLead(std::move(joined.lead));
    req.state.upstream_cancel = std::make_shared<net::http::CancelSignal>();
    // Even a leader rechecks, because a fill may have finished between the lookup and the join.
    co_return co_await recheck(req);
  }
  const PhaseResult followed = co_await followFill(req, *joined.follow);
  if (followed == PhaseResult::kAnswered) co_return followed;
  // The follow handle is released before the recheck, which may then lead the request to the
  // origin.
  joined.follow.reset();
  co_return co_await recheck(req);
}

// The conditional request: the origin may confirm the stored object instead of sending it.
void askIfChanged(CacheRequest& req) {
  // Without a stored ETag, the request goes out as the client made it.
  if (req.meta && !req.meta->ETag.empty()) {
    req.state.request.headers.Set(kHeaderIfNoneMatch, req.meta->ETag);
  }
}

// Relay step 3: the origin confirmed the stored object.
awaitable<void> serveRevalidated(CacheRequest& req, net::client::ClientResponse& response) {
  hooks::IncHit(req.state.zone_name);
  // Counted as 200 because the client receives the stored object, not the 304.
  hooks::IncHTTPCode(req.state.zone_name, 200);
  // When CacheTTL > 0, relayCacheable has already put the rule's Cache-Control on these headers,
  // so the renewed expiry follows the rule.
  const cache::Time expires = cache::parseCacheExpiry(response.headers);
  // The expiry update runs through cache::RunIo and completes before the object is replayed.
  co_await cache::RunIo([&] {
    store().UpdateExpiry(req.key, expires);
    return 0;
  });
  // Followers now find the renewed object.
  if (req.lead) req.lead->Unshare();
  req.state.writer.Header().Set(kHeaderAcceptRanges, kAcceptRangesBytes);
  const bool served = co_await cache::StreamTo(store(), req.key, req.writer, kEdgeCacheHit,
                                               kReplayPolicy);
  if (served) co_return;
  // The 304 has been used up and the stored body is gone: the client gets an honest failure
  // rather than an empty answer that looks like success.
  req.state.writer.Header().Del(kHeaderAcceptRanges);
  logger::ErrorLog()
      .Error()
      .Str("key", req.key)
      .Str("zone", req.state.zone_name)
      .Str("domain", req.state.host)
      .Msg("Cached object vanished after revalidation");
  (void)co_await serveErrorPage(req.state.writer, 502, "Bad Gateway", kUpstreamUnavailable);
}

// Relay step 7 and the stores that fail to start: the answer passes through unchanged.
awaitable<void> passThrough(CacheRequest& req, net::client::ClientResponse& response) {
  // As on the 206 path, a leader's fill is unshared when its answer is not being stored.
  if (req.lead) req.lead->Unshare();
  req.writer.WriteHeader(response.status);
  (void)co_await relayBody(req.state, *response.body, req.writer);
}

void logStreamFailure(const CacheRequest& req, const cache::StreamBodyResult& copied) {
  logger::App()
      .Warn()
      .Err(copied.status.error())
      .Str("path", req.state.request.path)
      .Str("clientIP", req.state.client_ip)
      .Str("zone", req.state.zone_name)
      .Str("domain", req.state.host)
      .Msg("Error during streaming (client may have disconnected)");
}

// Relay step 6: a storable answer goes to the client and into the cache at once.
awaitable<void> storeAndRelay(CacheRequest& req, net::client::ClientResponse& response) {
  hooks::IncMiss(req.state.zone_name);
  // Stays -1 when Content-Length is absent or unparsable; the writer is told that value as it is.
  int64_t expected = -1;
  if (auto n = net::http::ParseContentLength(response.headers.Get(kHeaderContentLength)))
    expected = *n;
  req.state.writer.Header().Set(kHeaderEdgeCache, kEdgeCacheMiss);
  // A HEAD answer has no body to keep.
  std::unique_ptr<cache::StreamingCacheWriter> writer;
  // For any other method, or when the writer cannot start (null), the answer falls through to
  // passThrough.
  if (req.state.request.method == "GET") {
    writer = co_await cache::NewStreamingCacheWriter(store(), req.writer, req.key,
                                                     cache::kMaxWholeObjectSize);
  }
  if (!writer) {
    co_await passThrough(req, response);
    co_return;
  }
  writer->SetCacheMeta(cache::parseCacheExpiry(response.headers),
                       std::string(response.headers.Get(kHeaderETag)));
  writer->SetExpectedSize(expected);
  // A leader's writer is shared, so followers can read the answer while it is being stored.
  if (req.lead) writer->ShareWith(req.lead.get());
  writer->WriteHeader(response.status);
  cache::StreamBodyResult copied = co_await cache::StreamBody(*writer, *response.body);
  if (!copied.status) {
    // Logged here for both kinds of failure; endBrokenRelay adds an error-log entry only when the
    // origin failed.
    logStreamFailure(req, copied);
    endBrokenRelay(req.state, *writer,
                   CopyResult{copied.upstream_failed ? CopyEnd::kUpstreamFailed
                                                     : CopyEnd::kClientFailed,
                              copied.status.error()});
    co_return;
  }
  // Finalize runs only after a complete copy. If it fails, the client already has its answer but
  // nothing is kept, so this is logged only at Debug.
  auto finalized = co_await writer->Finalize();
  if (!finalized) {
    logger::App()
        .Debug()
        .Err(finalized.error())
        .Str("path", req.state.request.path)
        .Str("zone", req.state.zone_name)
        .Str("domain", req.state.host)
        .Msg("Response not cached due to validation failure");
  }
}

awaitable<void> bypassUncacheable(CacheRequest& req, net::client::ClientResponse& response) {
  logger::App()
      .Debug()
      .Str("path", req.state.request.path)
      .Int("statusCode", response.status)
      .Str("zone", req.state.zone_name)
      .Str("domain", req.state.host)
      .Msg("Skipping cache: non-cacheable status code");
  hooks::IncBypass(req.state.zone_name);
  // Set before passThrough writes the status, so the field goes out with it.
  req.state.writer.Header().Set(kHeaderEdgeCache, kEdgeCacheBypass);
  co_await passThrough(req, response);
}

}  // namespace

const cache::ReplayPolicy& replayPolicy() { return kReplayPolicy; }

awaitable<PhaseResult> lookupCache(CacheRequest& req) {
  const net::http::Request& r = req.state.request;
  lookupRecord(req);
  // The header is only tested for presence here; serveCachedRange and serveCachedShards parse it.
  const bool ranged = r.headers.Has(kHeaderRange);
  // A zero-length object skips the range step and is served whole.
  if (req.fresh && ranged && req.meta->ContentLength > 0) {
    const PhaseResult range = co_await serveCachedRange(req);
    if (range == PhaseResult::kAnswered) co_return range;
  }
  if (req.fresh) {
    const PhaseResult whole = co_await serveFresh(req);
    if (whole == PhaseResult::kAnswered) co_return whole;
  }
  // Shards are tried both when there is no fresh object and when a fresh one failed to stream.
  if (ranged) {
    const PhaseResult shards = co_await serveCachedShards(req);
    if (shards == PhaseResult::kAnswered) co_return shards;
  }
  // A fresh record that failed to stream does not join a fill; it goes straight to the origin.
  if (!req.fresh && sharesFills(r)) {
    const PhaseResult joined = co_await joinFill(req);
    if (joined == PhaseResult::kAnswered) co_return joined;
  }
  // Reached by every path that did not answer, including a fresh record that failed to stream.
  askIfChanged(req);
  co_return PhaseResult::kContinue;
}

awaitable<void> relayCacheable(CacheRequest& req, net::client::ClientResponse& response) {
  // Removed before any branch copies the origin's fields onto the response.
  response.headers.Del(kHeaderServer);
  response.headers.Del(kHeaderAltSvc);
  if (req.rule.CacheTTL > 0) {
    response.headers.Set(kHeaderCacheControl, cache::CacheControlForTTL(req.rule.CacheTTL));
  }
  if (req.meta && response.status == 304) {
    co_await serveRevalidated(req, response);
    co_return;
  }
  net::http::Headers& out = req.state.writer.Header();
  // The fields are copied, not moved, because Content-Length, ETag and the expiry fields are read
  // from response.headers later.
  copyUpstreamHeaders(out, response.headers);
  hooks::IncHTTPCode(req.state.zone_name, response.status);
  setDefaultHeaders(out);
  if (response.status == 206) {
    // A 206 never fills the whole-object key, so a leader's fill is unshared before the part is
    // relayed.
    if (req.lead) req.lead->Unshare();
    co_await relayPartialContent(req, response);
  } else if (cache::IsCacheableStatus(response.status)) {
    co_await storeAndRelay(req, response);
  } else {
    co_await bypassUncacheable(req, response);
  }
}

}  // namespace quarrow::proxy
