#include "geo/geo.h"
#include "logger/logger.h"
#include "proxy/edge_headers.h"
#include "proxy/phase_hooks.h"
#include "rule/evaluate.h"

namespace quarrow::proxy::hooks {

void PrepareRequestContext(RequestState& state, bool count) {
  rule::RequestContext& ctx = state.context;
  ctx.Request = &state.request;
  ctx.SetClientIP(state.client_ip);
  ctx.ZoneName = state.zone_name;
  state.country = geo::LookupCountryIP(ctx.ParsedIP);
  if (count) IncRequest(state.zone_name, state.country);
}

awaitable<PhaseResult> AccessPhase(RequestState& state) {
  const int decision = rule::EvaluateAccessRulesIndexed(
      state.zone->AccessAllowRules, state.zone->AccessBlockRules, state.context);
  if (decision != rule::kDecisionBlock) co_return PhaseResult::kContinue;
  logger::ErrorLog()
      .Warn()
      .Str("path", state.request.path)
      .Str("clientIP", state.client_ip)
      .Str("zone", state.zone_name)
      .Str("domain", state.host)
      .Msg("Access blocked");
  IncHTTPCode(state.zone_name, 403);
  setCommonHeaders(state.writer);
  state.writer.WriteHeader(403);
  co_return PhaseResult::kAnswered;
}

}  // namespace quarrow::proxy::hooks
