#include "cache/cache.h"
#include "proxy/phase_hooks.h"
#include "rule/evaluate.h"

namespace quarrow::proxy::hooks {

CacheDecision CachePhase(RequestState& state) {
  auto [matched, rule] = rule::EvaluateCacheRulesIndexed(state.zone->CacheRules,
                                                         state.zone->DefaultCacheRules,
                                                         state.context);
  CacheDecision out;
  out.decision = matched ? rule::kDecisionAllow : rule::kDecisionNone;
  out.rule = rule;
  // Only reads are answered from the cache: a stored answer given to a POST would drop the
  // client's data on the floor.
  const std::string& method = state.request.method;
  out.admitted = matched && rule != nullptr && cache::Current() != nullptr &&
                 (method == "GET" || method == "HEAD");
  return out;
}

}  // namespace quarrow::proxy::hooks
