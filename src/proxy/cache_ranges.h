// Byte ranges on the cache-aware path: the places where a range request is answered from a whole
// cached object or from cached shards, and where an origin's 206 becomes a shard.
#pragma once

#include "net/asio.h"
#include "net/client/client.h"
#include "proxy/cache_request.h"
#include "proxy/phase_hooks.h"

namespace quarrow::proxy {

// A fresh whole object and a "Range" request: answers the range from it. kContinue when the
// request has no usable range or the object could not be read (then nothing has been written).
awaitable<PhaseResult> serveCachedRange(CacheRequest& req);

// A "bytes=first-last" request without a usable whole object: answers it from cached shards,
// fetching the missing ones first. kContinue sends the request on to the origin.
awaitable<PhaseResult> serveCachedShards(CacheRequest& req);

// The origin answered 206. The origin's fields, the edge's own and the response-code count are
// already on the response; this sets "Edge-Cache", sends the status and the body, storing it as
// a shard when it is one.
awaitable<void> relayPartialContent(CacheRequest& req, net::client::ClientResponse& response);

}  // namespace quarrow::proxy
