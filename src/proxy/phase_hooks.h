// The places in the request pipeline that other subsystems fill in: visitor verification,
// country lookup, the rule phases (access, verification, rate and bandwidth limits), the cache
// phase and the counters. Until a subsystem is wired in, its hook declines: nothing is answered,
// nothing is limited, nothing is cached, nothing is counted.
//
// Each subsystem fills its hooks in a file of its own (hooks_<subsystem>.cpp) so that they grow
// apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "net/asio.h"
#include "net/http/response_writer.h"
#include "proxy/request_state.h"
#include "zone/rule.h"

namespace quarrow::proxy {

// What a phase did with the request: let the next phase have it, or answer it itself (the
// pipeline then stops). Every phase returns this, never a bare bool.
enum class PhaseResult { kContinue, kAnswered };

}  // namespace quarrow::proxy

namespace quarrow::proxy::hooks {

// Verification endpoints (hooks_verification.cpp). Requests for any other path need not enter
// the phase: IsVerificationEndpoint tells them apart without it.
bool IsVerificationEndpoint(const net::http::Request& request);
awaitable<PhaseResult> HandleVerificationEndpoints(RequestState& state);

// Builds the rule context and looks up the country; `count` also counts the request
// (hooks_rules.cpp).
void PrepareRequestContext(RequestState& state, bool count);

// Access rules: answered with 403 when refused (hooks_rules.cpp). Decided at once.
PhaseResult AccessPhase(RequestState& state);
// Verification rules (hooks_verification.cpp): the one rule phase that may wait. A zone without
// verification rules has nothing for it to do (VerificationApplies is false).
bool VerificationApplies(const RequestState& state);
awaitable<PhaseResult> VerificationPhase(RequestState& state);
// Rate-limit rules (hooks_limits.cpp): answered with 429 when limited. Decided at once.
PhaseResult RateLimitPhase(RequestState& state);
// Bandwidth rules (hooks_limits.cpp): the writer the body goes through, `w` itself when no limit applies.
net::http::ResponseWriter& BandwidthPhase(RequestState& state, net::http::ResponseWriter& w);

// The cache decision (hooks_cache.cpp). Admitted requests are served by the cache-aware path.
struct CacheDecision {
  int decision = 0;  // the rule evaluation's code: 1 when a "cache" rule matched
  bool admitted = false;
  const zone::Rule* rule = nullptr;  // the matched cache rule
};
CacheDecision CachePhase(RequestState& state);

// Counters (hooks_metrics.cpp).
void IncRequest(std::string_view zone, std::string_view country);
void IncChallenge(std::string_view zone);
void IncSuccess(std::string_view zone);
void IncHit(std::string_view zone);
void IncMiss(std::string_view zone);
void IncHTTPCode(std::string_view zone, int status);
void IncUpstreamRequest(std::string_view zone, std::string_view upstream_url);
void IncUpstreamError(std::string_view zone, std::string_view upstream_url);
void IncBypass(std::string_view zone);
void IncBandwidth(std::string_view zone, std::string_view country, int64_t bytes);
void ObserveUpstreamResponseTime(std::string_view zone, std::string_view upstream_url,
                                 double seconds);

}  // namespace quarrow::proxy::hooks
