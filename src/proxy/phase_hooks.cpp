/*
 * Default hook bodies in which every phase declines. No request is answered, BandwidthPhase hands
 * back the writer it was given, and CachePhase admits nothing. The counters record nothing.
 */
#include "proxy/phase_hooks.h"

namespace quarrow::proxy::hooks {

awaitable<bool> HandleVerificationEndpoints(RequestState&) { co_return false; }

void PrepareRequestContext(RequestState&, bool) {}

awaitable<bool> AccessPhase(RequestState&) { co_return false; }
awaitable<bool> VerificationPhase(RequestState&) { co_return false; }
awaitable<bool> RateLimitPhase(RequestState&) { co_return false; }
http::ResponseWriter& BandwidthPhase(RequestState&, http::ResponseWriter& w) { return w; }

// A value-initialised decision has code 0, is not admitted and has a null rule, so the caller
// takes the non-cache path.
CacheDecision CachePhase(RequestState&) { return {}; }

void IncHTTPCode(std::string_view, int) {}
void IncUpstreamRequest(std::string_view, std::string_view) {}
void IncUpstreamError(std::string_view, std::string_view) {}
void IncBypass(std::string_view) {}
void IncBandwidth(std::string_view, std::string_view, int64_t) {}
void ObserveUpstreamResponseTime(std::string_view, std::string_view, double) {}

}  // namespace quarrow::proxy::hooks
