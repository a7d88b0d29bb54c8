// The cache-aware path of a request the cache rule admitted: the lookup before forwarding and the
// relay of the origin's answer that stores, revalidates or passes it on.
//
// One origin request per object: a plain GET that misses joins the key's fill in progress, if
// there is one, and is served from it (see cache/fill.h); otherwise it leads a fill itself, and
// the requests that join it meanwhile follow its answer when it is stored, or ask the origin
// themselves when it is not.
#pragma once

#include "cache/streaming_writer.h"
#include "net/asio.h"
#include "net/client/client.h"
#include "proxy/cache_request.h"
#include "proxy/phase_hooks.h"

namespace quarrow::proxy {

// Builds the cache key and looks the request up: a fresh object, a range of it, cached shards,
// or another request's fill. kContinue sends it on to the origin (with "If-None-Match" when a
// stored object has an ETag).
awaitable<PhaseResult> lookupCache(CacheRequest& req);

// Relays the origin's answer to a request that went through lookupCache.
awaitable<void> relayCacheable(CacheRequest& req, net::client::ClientResponse& response);

// The edge's rules for replaying a stored response.
const cache::ReplayPolicy& replayPolicy();

}  // namespace quarrow::proxy
