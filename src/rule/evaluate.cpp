// The access, bandwidth and cache evaluations; the verification and rate-limit ones live with
// the crawler check and the limiter key.
#include "rule/evaluate.h"

namespace quarrow::rule {
namespace {

constexpr std::string_view kActionCache = "cache";

const zone::Rule* firstMatch(const zone::RuleRefs& rules, const RequestContext& ctx) {
  for (const zone::Rule* r : rules) {
    if (r->MatchRequest(ctx)) return r;
  }
  return nullptr;
}

}  // namespace

int EvaluateAccessRulesIndexed(const zone::RuleRefs& allow, const zone::RuleRefs& block,
                               const RequestContext& ctx) {
  // Block rules are only looked at when no allow rule matched: an allow rule overrides them all.
  if (firstMatch(allow, ctx)) return kDecisionAllow;
  if (firstMatch(block, ctx)) return kDecisionBlock;
  return kDecisionNone;
}

int64_t EvaluateBandwidthRulesIndexed(const zone::RuleRefs& rules, const RequestContext& ctx) {
  for (const zone::Rule* r : rules) {
    if (r->BandwidthLimit > 0 && r->MatchRequest(ctx)) return r->BandwidthLimit;
  }
  return 0;
}

std::pair<bool, const zone::Rule*> EvaluateCacheRulesIndexed(const zone::RuleRefs& cache,
                                                             const zone::RuleRefs& defaults,
                                                             const RequestContext& ctx) {
  for (const zone::RuleRefs* list : {&cache, &defaults}) {
    for (const zone::Rule* r : *list) {
      // A matching rule with another action is passed over; a later "cache" rule may still win.
      if (r->Action == kActionCache && r->MatchRequest(ctx)) return {true, r};
    }
  }
  return {false, nullptr};
}

}  // namespace quarrow::rule
