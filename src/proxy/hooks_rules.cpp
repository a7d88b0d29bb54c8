/*
 * Fills the rule context with the request, client address, zone and country, and turns an access
 * block into a refusal.
 */
#include "geo/geo.h"
#include "proxy/phase_hooks.h"
#include "proxy/refusal.h"
#include "rule/evaluate.h"

namespace quarrow::proxy::hooks {

void PrepareRequestContext(RequestState& state, bool count) {
  rule::RequestContext& ctx = state.context;
  ctx.Request = &state.request;
  // The country lookup below reads ctx.ParsedIP, so it comes after the client address is set.
  ctx.SetClientIP(state.client_ip);
  ctx.ZoneName = state.zone_name;
  state.country = geo::LookupCountryIP(ctx.ParsedIP);
  // Passing count = false prepares the context without adding to the request counter.
  if (count) IncRequest(state.zone_name, state.country);
}

PhaseResult AccessPhase(RequestState& state) {
  const int decision = rule::EvaluateAccessRulesIndexed(
      state.zone->AccessAllowRules, state.zone->AccessBlockRules, state.context);
  // Only an explicit block refuses. Allow and no match both continue.
  if (decision != rule::kDecisionBlock) return PhaseResult::kContinue;
  return RefuseByRule(state, 403, "Access blocked");
}

}  // namespace quarrow::proxy::hooks
