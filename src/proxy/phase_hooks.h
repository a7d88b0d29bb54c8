// The places in the request pipeline that other subsystems fill in: visitor verification,
// country lookup, the rule phases (access, verification, rate and bandwidth limits), the cache
// phase and the counters. Until a subsystem is wired in, its hook declines: nothing is answered,
// nothing is limited, nothing is cached, nothing is counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "net/asio.h"
#include "net/http/response_writer.h"
#include "proxy/request_state.h"

namespace quarrow::proxy::hooks {

// Verification endpoints: true when the hook answered the request itself.
awaitable<bool> HandleVerificationEndpoints(RequestState& state);

// Builds the rule context and looks up the country; `count` also counts the request.
void PrepareRequestContext(RequestState& state, bool count);

// Access rules: true when the hook refused the request (it answered 403 itself).
awaitable<bool> AccessPhase(RequestState& state);
// Verification, rate-limit rules: true when the hook answered the request itself.
awaitable<bool> VerificationPhase(RequestState& state);
awaitable<bool> RateLimitPhase(RequestState& state);
// Bandwidth rules: the writer the body goes through, `w` itself when no limit applies.
http::ResponseWriter& BandwidthPhase(RequestState& state, http::ResponseWriter& w);

// The cache decision. Admitted requests are served by the cache-aware path.
struct CacheDecision {
  int decision = 0;  // the rule evaluation's code: 1 when a "cache" rule matched
  bool admitted = false;
};
CacheDecision CachePhase(RequestState& state);

// Counters.
void IncHTTPCode(std::string_view zone, int status);
void IncUpstreamRequest(std::string_view zone, std::string_view upstream_url);
void IncUpstreamError(std::string_view zone, std::string_view upstream_url);
void IncBypass(std::string_view zone);
void IncBandwidth(std::string_view zone, std::string_view country, int64_t bytes);
void ObserveUpstreamResponseTime(std::string_view zone, std::string_view upstream_url,
                                 double seconds);

}  // namespace quarrow::proxy::hooks
