#include "proxy/cache_ranges.h"

#include "proxy/bypass_relay.h"
#include "proxy/edge_headers.h"

namespace quarrow::proxy {

awaitable<PhaseResult> serveCachedRange(CacheRequest&) { co_return PhaseResult::kContinue; }

awaitable<PhaseResult> serveCachedShards(CacheRequest&) { co_return PhaseResult::kContinue; }

awaitable<void> relayPartialContent(CacheRequest& req, net::client::ClientResponse& response) {
  hooks::IncBypass(req.state.zone_name);
  req.state.writer.Header().Set(kHeaderEdgeCache, kEdgeCacheBypass);
  req.writer.WriteHeader(response.status);
  (void)co_await relayBody(req.state, *response.body, req.writer);
}

}  // namespace quarrow::proxy
