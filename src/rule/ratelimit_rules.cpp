// The rate-limit evaluation and the limiter key of a rate-limit rule.
#include "ratelimit/ratelimit.h"
#include "rule/evaluate.h"
#include "rule/rule.h"

namespace quarrow::rule {

std::string buildRateLimitKey(const zone::Rule& rule, const RequestContext& ctx) {
  std::string key = ctx.ZoneName;
  key += ':';
  key += ctx.ParsedIP ? ratelimit::NormalizeIPParsed(ctx.ParsedIP)
                      : ratelimit::NormalizeIP(ctx.ClientIP);
  // A rule that limits by path counts apart from the zone's other rules; negation plays no part.
  for (const zone::ConditionGroup& g : rule.compiled) {
    for (const zone::Condition& c : g.compiled) {
      if (c.Selector == "path" && !c.Pattern.empty()) {
        key += ':';
        key += c.Pattern;
        return key;
      }
    }
  }
  return key;
}

int EvaluateRateLimitRulesIndexed(const zone::RuleRefs& rules, const RequestContext& ctx) {
  ratelimit::Limiter* limiter = ratelimit::GetLimiter();
  if (!limiter) return kDecisionNone;
  for (const zone::Rule* r : rules) {
    if (!r->MatchRequest(ctx)) continue;
    if (!ratelimit::Check(*limiter, buildRateLimitKey(*r, ctx), r->RateLimit)) {
      return kDecisionLimited;
    }
  }
  return kDecisionNone;
}

}  // namespace quarrow::rule
