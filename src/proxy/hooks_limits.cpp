/*
 * Applies the zone's rate limit rules as a refusal and its bandwidth rules as a throttled writer,
 * both evaluated on the request context.
 */
#include <memory>
#include <string>

#include "proxy/phase_hooks.h"
#include "proxy/refusal.h"
#include "ratelimit/bandwidth.h"
#include "ratelimit/ratelimit.h"
#include "rule/evaluate.h"

namespace quarrow::proxy::hooks {

PhaseResult RateLimitPhase(RequestState& state) {
  const int decision =
      rule::EvaluateRateLimitRulesIndexed(state.zone->RateLimitRules, state.context);
  // Any decision other than limited, including no match, lets the request on.
  if (decision != rule::kDecisionLimited) return PhaseResult::kContinue;
  return RefuseByRule(state, 429, "Rate limited");
}

net::http::ResponseWriter& BandwidthPhase(RequestState& state, net::http::ResponseWriter& w) {
  const int64_t limit =
      rule::EvaluateBandwidthRulesIndexed(state.zone->BandwidthRules, state.context);
  // Zero or a negative limit means no throttling, and the original writer is used.
  if (limit <= 0) return w;
  std::string key = "bw:";
  key += state.zone_name;
  key += ':';
  key += ratelimit::NormalizeIPParsed(state.context.ParsedIP);
  // The throttled writer is owned by the request state, so it lives as long as the request. The
  // caller must write through the returned reference for the limit to apply.
  state.limited_writer =
      std::make_unique<ratelimit::rateLimitedResponseWriter>(w, std::move(key), limit);
  return *state.limited_writer;
}

}  // namespace quarrow::proxy::hooks
