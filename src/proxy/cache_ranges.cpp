#include "proxy/cache_ranges.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "cache/cache.h"
#include "cache/range.h"
#include "config/config.h"
#include "logger/logger.h"
#include "net/client/url.h"
#include "cache/expiry.h"
#include "cache/streaming_writer.h"
#include "proxy/bypass_relay.h"
#include "proxy/cache_serving.h"
#include "proxy/edge_headers.h"
#include "proxy/shard_fetch.h"
#include "proxy/upstream_request.h"

namespace quarrow::proxy {
namespace {

constexpr std::string_view kHeaderRange = "Range";

bool expired(const cache::CacheMeta& meta) { return cache::Clock::now() > meta.ExpiresAt; }

// One shard of an answer and its record.
struct Part {
  cache::ShardRange shard;
  std::shared_ptr<const cache::CacheMeta> meta;
};

// The shards of one client range, walked in order. The object's length comes from the first
// shard record (its stored "Content-Range"), and the walk ends at the object's last shard, so a
// range reaching far past the end costs nothing beyond the object.
class ShardWalk {
 public:
  ShardWalk(const CacheRequest& req, cache::Cache& store, cache::ByteRange range, int64_t size)
      : req_(req), store_(store), range_(range), size_(size),
        next_(range.Start / size), last_(range.End / size) {}

  bool done() const { return next_ > last_; }
  cache::ShardRange next() const { return cache::shardAt(next_, size_); }
  std::string key() const { return cache::shardKey(req_.key, next_); }
  std::shared_ptr<const cache::CacheMeta> lookup() const { return store_.GetMeta(key()); }

  // Adds the current shard with its record. False when the record cannot be part of a byte-exact
  // answer: no length of the object, another length than the shards before (a new version of
  // the object), or a body that is not the whole shard.
  bool take(std::shared_ptr<const cache::CacheMeta> meta) {
    auto it = meta->Header.find("Content-Range");
    if (it == meta->Header.end() || it->second.empty()) return false;
    auto cr = cache::parseContentRange(it->second.front());
    if (!cr || (total_ >= 0 && cr->Total != total_)) return false;
    total_ = cr->Total;
    cache::ShardRange s = next();
    if (meta->ContentLength != std::min(s.End, total_ - 1) - s.Start + 1) return false;
    parts_.push_back(Part{s, std::move(meta)});
    last_ = std::min(last_, (total_ - 1) / size_);
    ++next_;
    return true;
  }
  // Shards from here on lie past the object's end.
  void stop() { last_ = next_ - 1; }
  void skip() { ++next_; }

  const std::vector<Part>& parts() const { return parts_; }
  int64_t total() const { return total_; }
  // The client's range cut to the object; none when it starts past the end.
  std::optional<cache::ByteRange> answer() const {
    if (parts_.empty() || total_ < 0 || range_.Start >= total_) return std::nullopt;
    return cache::ByteRange{range_.Start, std::min(range_.End, total_ - 1)};
  }

 private:
  const CacheRequest& req_;
  cache::Cache& store_;
  cache::ByteRange range_;
  int64_t size_;
  int64_t next_;
  int64_t last_;
  int64_t total_ = -1;
  std::vector<Part> parts_;
};

// Every listed shard stored and fresh: the walk holds them all.
bool walkFresh(ShardWalk& walk) {
  while (!walk.done()) {
    auto meta = walk.lookup();
    if (!meta || expired(*meta) || !walk.take(std::move(meta))) return false;
  }
  return true;
}

struct ShardCount {
  int64_t listed = 0;
  int64_t missing = 0;
};

// Listed and missing shards of a range, for the log. Without any record that states the
// object's length every listed shard counts as missing, and none is looked up.
ShardCount countShards(const CacheRequest& req, cache::Cache& store, cache::ByteRange range,
                       int64_t size) {
  ShardWalk walk(req, store, range, size);
  int64_t first = range.Start / size;
  int64_t listed = range.End / size - first + 1;
  int64_t missing = 0;
  while (!walk.done()) {
    auto meta = walk.lookup();
    if (meta && walk.take(std::move(meta))) continue;
    if (walk.total() < 0) return {listed, listed};
    ++missing;
    walk.skip();
  }
  listed = std::clamp<int64_t>((walk.total() - 1) / size - first + 1, 0, listed);
  return {listed, missing};
}

// Sends the answer shard by shard. kContinue only when nothing has been written, so the
// request can still go to the origin.
awaitable<PhaseResult> sendShards(CacheRequest& req, cache::Cache& store, const ShardWalk& walk,
                                  cache::ByteRange answer, std::string_view edge_cache) {
  const net::http::Request& in = req.state.request;
  bool header_sent = false;
  for (const Part& part : walk.parts()) {
    std::string key = cache::shardKey(req.key, part.shard.Index);
    std::optional<Error> failed;
    if (!store.GetMeta(key)) {
      // Evicted or purged since the walk.
      failed = Error("shard record gone: " + key, ErrorKind::kNotFound);
    } else {
      cache::ShardSent sent = co_await cache::StreamShardRangeTo(
          store, key, req.writer, part.shard, answer, walk.total(), header_sent, edge_cache,
          replayPolicy());
      failed = std::move(sent.error);
    }
    if (failed) {
      logger::App()
          .Warn()
          .Err(*failed)
          .Str("path", in.path)
          .Int("shardIndex", part.shard.Index)
          .Msg("Error streaming from cached shard");
      if (!req.writer.HeaderWritten()) co_return PhaseResult::kContinue;
      // The length was announced: a cut-off answer must not pass for a whole one.
      req.writer.Abort();
      co_return PhaseResult::kAnswered;
    }
    header_sent = true;
  }
  co_return PhaseResult::kAnswered;
}

// The same fields for the records that name only the request and its zone.
void logPathZone(logger::Event ev, const RequestState& state, std::string_view message) {
  ev.Str("path", state.request.path).Str("zone", state.zone_name).Msg(message);
}

// The upstream and URL shard fetches go to; none when the request has to be forwarded.
struct FetchTarget {
  upstream::Upstream upstream;
  std::string url;
};

std::optional<FetchTarget> fetchTarget(const CacheRequest& req) {
  const RequestState& state = req.state;
  const upstream::Balancer& balancer = *state.zone->Balancer;
  std::optional<upstream::Pick> pick;
  if (balancer.IsSingleUpstream()) {
    pick = balancer.Select(state.client_ip);
  } else {
    pick = balancer.SelectWithFallback(state.client_ip).Next();
  }
  if (!pick || pick->upstream == nullptr) {
    logPathZone(logger::App().Warn(), state, "No upstream available for shard fetch");
    return std::nullopt;
  }
  // No query: a shard is one piece of the object the cache key names.
  std::string url = upstreamPathURL(pick->upstream->URL, state.request);
  if (auto parsed = net::client::ParseUrl(url); !parsed) {
    logger::App()
        .Warn()
        .Err(parsed.error())
        .Str("path", state.request.path)
        .Msg("Failed to parse URL for shard fetch");
    return std::nullopt;
  }
  return FetchTarget{*pick->upstream, std::move(url)};
}

// Shard 0 answered with the whole object stores it under the object's own key.
awaitable<PhaseResult> serveWholeFetched(CacheRequest& req, cache::Cache& store,
                                         const cache::CacheMeta& whole) {
  const RequestState& state = req.state;
  auto range = cache::ParseRangeHeader(state.request.headers.Get(kHeaderRange), whole.ContentLength);
  if (!range) co_return PhaseResult::kContinue;
  logPathZone(logger::App().Debug(), state, "Full file cached during shard fetch, serving directly");
  hooks::IncMiss(state.zone_name);
  hooks::IncHTTPCode(state.zone_name, 206);
  bool served = co_await cache::StreamRangeTo(store, req.key, req.writer, *range,
                                              whole.ContentLength, kEdgeCacheMiss, replayPolicy());
  co_return served ? PhaseResult::kAnswered : PhaseResult::kContinue;
}

// Fetches the walk's missing shards in order and takes every listed record. kAnswered when the
// whole object arrived instead and has been served from; kContinue when the request has to go
// to the origin; nullopt when the walk holds what there is to send.
awaitable<std::optional<PhaseResult>> fetchMissing(CacheRequest& req, cache::Cache& store,
                                                   ShardWalk& walk, const FetchTarget& target) {
  const RequestState& state = req.state;
  while (!walk.done()) {
    auto meta = walk.lookup();
    if (!meta) {
      cache::ShardRange shard = walk.next();
      ShardFetch got = co_await fetchAndCacheShard(shard, req.key, target.url, state.request,
                                                   state.zone_name, target.upstream);
      if (got == ShardFetch::kBeyondEnd) {
        logger::App()
            .Debug()
            .Str("path", state.request.path)
            .Int("shardIndex", shard.Index)
            .Str("zone", state.zone_name)
            .Msg("Shard out of bounds, pruning from required shards");
        // Every later shard starts further out.
        walk.stop();
        break;
      }
      if (got == ShardFetch::kFailed) {
        logPathZone(logger::App().Debug(), state, "Shard fetch failed, falling back to bypass");
        co_return PhaseResult::kContinue;
      }
      auto whole = shard.Index == 0 ? store.GetMeta(req.key) : nullptr;
      if (whole && whole != req.meta) {
        PhaseResult served = co_await serveWholeFetched(req, store, *whole);
        co_return served;
      }
      meta = walk.lookup();
    }
    if (!meta || !walk.take(std::move(meta))) co_return PhaseResult::kContinue;
  }
  co_return std::nullopt;
}

// Partial Hit Assembly: the missing shards fetched first (an expired one is served as it is).
awaitable<PhaseResult> assembleWithFetches(CacheRequest& req, cache::Cache& store,
                                           cache::ByteRange range, int64_t size) {
  const RequestState& state = req.state;
  auto target = fetchTarget(req);
  if (!target) co_return PhaseResult::kContinue;
  if (logger::App().Enabled(logger::Level::kDebug)) {
    ShardCount count = countShards(req, store, range, size);
    logger::App()
        .Debug()
        .Str("path", state.request.path)
        .Int("missingCount", count.missing)
        .Int("totalShards", count.listed)
        .Str("zone", state.zone_name)
        .Msg("Fetching missing shards for Partial Hit Assembly");
  }
  ShardWalk walk(req, store, range, size);
  std::optional<PhaseResult> ended = co_await fetchMissing(req, store, walk, *target);
  if (ended) co_return *ended;
  auto answer = walk.answer();
  if (!answer) co_return PhaseResult::kContinue;
  logger::App()
      .Debug()
      .Str("path", state.request.path)
      .Int("shardCount", static_cast<int64_t>(walk.parts().size()))
      .Str("zone", state.zone_name)
      .Msg("All shards cached, serving assembled range");
  hooks::IncMiss(state.zone_name);
  hooks::IncHTTPCode(state.zone_name, 206);
  PhaseResult sent = co_await sendShards(req, store, walk, *answer, kEdgeCacheMiss);
  co_return sent;
}

}  // namespace

awaitable<PhaseResult> serveCachedRange(CacheRequest& req) {
  const RequestState& state = req.state;
  std::string_view value = state.request.headers.Get(kHeaderRange);
  cache::Cache* store = cache::Current();
  if (value.empty() || !req.meta || req.meta->ContentLength <= 0 || store == nullptr) {
    co_return PhaseResult::kContinue;
  }
  auto range = cache::ParseRangeHeader(value, req.meta->ContentLength);
  if (!range) co_return PhaseResult::kContinue;
  hooks::IncHit(state.zone_name);
  hooks::IncHTTPCode(state.zone_name, 206);
  req.writer.Header().Set(kHeaderAcceptRanges, kAcceptRangesBytes);
  bool served = co_await cache::StreamRangeTo(*store, req.key, req.writer, *range,
                                              req.meta->ContentLength, kEdgeCacheHit, replayPolicy());
  if (served) co_return PhaseResult::kAnswered;
  logger::App().Warn().Str("key", req.key).Msg(
      "Cache hit but failed to stream range, falling back to upstream");
  req.writer.Header().Del(kHeaderAcceptRanges);
  co_return PhaseResult::kContinue;
}

awaitable<PhaseResult> serveCachedShards(CacheRequest& req) {
  RequestState& state = req.state;
  auto range = cache::parseClosedRange(state.request.headers.Get(kHeaderRange));
  cache::Cache* store = cache::Current();
  if (!range || store == nullptr) co_return PhaseResult::kContinue;
  const int64_t size = config::Get().GetCacheShardSize();

  ShardWalk fresh(req, *store, *range, size);
  if (walkFresh(fresh)) {
    auto answer = fresh.answer();
    if (!answer) co_return PhaseResult::kContinue;
    logger::App()
        .Debug()
        .Str("path", state.request.path)
        .Int("shardCount", static_cast<int64_t>(fresh.parts().size()))
        .Int("rangeStart", answer->Start)
        .Int("rangeEnd", answer->End)
        .Str("zone", state.zone_name)
        .Msg("Serving range from cached shards");
    hooks::IncHit(state.zone_name);
    hooks::IncHTTPCode(state.zone_name, 206);
    PhaseResult sent = co_await sendShards(req, *store, fresh, *answer, kEdgeCacheHit);
    co_return sent;
  }
  PhaseResult assembled = co_await assembleWithFetches(req, *store, *range, size);
  co_return assembled;
}

awaitable<void> relayPartialContent(CacheRequest& req, net::client::ClientResponse& response) {
  RequestState& state = req.state;
  const int64_t size = config::Get().GetCacheShardSize();
  std::string_view content_range = response.headers.Get("Content-Range");
  auto cr = cache::parseContentRange(content_range);
  cache::Cache* store = cache::Current();
  // Exactly one shard's bytes: a longer answer would not fit the shard, a shorter one (not the
  // object's end) would leave a hole in every answer assembled from it.
  if (cr && store != nullptr && cr->First % size == 0 &&
      cr->Last == std::min(cr->First + size - 1, cr->Total - 1)) {
    const int64_t index = cr->First / size;
    logger::App()
        .Debug()
        .Str("path", state.request.path)
        .Int("shardIndex", index)
        .Int("shardStart", cr->First)
        .Int("shardEnd", cr->Last)
        .Str("zone", state.zone_name)
        .Msg("Caching shard from 206 response");
    auto writer = co_await cache::NewStreamingCacheWriter(
        *store, req.writer, cache::shardKey(req.key, index), size + kShardSlack);
    if (writer) {
      writer->SetCacheMeta(cache::parseCacheExpiry(response.headers),
                           std::string(response.headers.Get("ETag")));
      writer->SetExpectedSize(cr->Last - cr->First + 1);
      state.writer.Header().Set(kHeaderEdgeCache, kEdgeCacheMiss);
      writer->WriteHeader(response.status);
      cache::StreamBodyResult copied = co_await cache::StreamBody(*writer, *response.body);
      if (!copied.status) {
        logger::App()
            .Warn()
            .Err(copied.status.error())
            .Str("path", state.request.path)
            .Msg("Error streaming shard response");
        writer->Abort();
      } else if (auto finalized = co_await writer->Finalize(); !finalized) {
        logger::App()
            .Debug()
            .Err(finalized.error())
            .Str("path", state.request.path)
            .Msg("Failed to finalize shard cache");
      }
      hooks::IncMiss(state.zone_name);
      co_return;
    }
  }
  logger::App()
      .Debug()
      .Str("path", state.request.path)
      .Str("contentRange", content_range)
      .Str("zone", state.zone_name)
      .Str("domain", state.host)
      .Msg("Bypassing cache: 206 response not cacheable as shard");
  hooks::IncBypass(state.zone_name);
  state.writer.Header().Set(kHeaderEdgeCache, kEdgeCacheBypass);
  req.writer.WriteHeader(response.status);
  (void)co_await relayBody(state, *response.body, req.writer);
}

}  // namespace quarrow::proxy
