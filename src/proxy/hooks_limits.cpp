#include <memory>
#include <string>

#include "logger/logger.h"
#include "proxy/edge_headers.h"
#include "proxy/phase_hooks.h"
#include "ratelimit/bandwidth.h"
#include "ratelimit/ratelimit.h"
#include "rule/evaluate.h"

namespace quarrow::proxy::hooks {

awaitable<PhaseResult> RateLimitPhase(RequestState& state) {
  const int decision =
      rule::EvaluateRateLimitRulesIndexed(state.zone->RateLimitRules, state.context);
  if (decision != rule::kDecisionLimited) co_return PhaseResult::kContinue;
  logger::ErrorLog()
      .Warn()
      .Str("path", state.request.path)
      .Str("clientIP", state.client_ip)
      .Str("zone", state.zone_name)
      .Str("domain", state.host)
      .Msg("Rate limited");
  IncHTTPCode(state.zone_name, 429);
  setCommonHeaders(state.writer);
  state.writer.WriteHeader(429);
  co_return PhaseResult::kAnswered;
}

http::ResponseWriter& BandwidthPhase(RequestState& state, http::ResponseWriter& w) {
  const int64_t limit =
      rule::EvaluateBandwidthRulesIndexed(state.zone->BandwidthRules, state.context);
  if (limit <= 0) return w;
  std::string key = "bw:";
  key += state.zone_name;
  key += ':';
  key += ratelimit::NormalizeIPParsed(state.context.ParsedIP);
  state.limited_writer =
      std::make_unique<ratelimit::rateLimitedResponseWriter>(w, std::move(key), limit);
  return *state.limited_writer;
}

}  // namespace quarrow::proxy::hooks
