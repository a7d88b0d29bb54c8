// The five rule evaluations the pipeline runs for each request. Decision codes: 0 none, 1 allow
// (for the rate-limit evaluation: limited), 2 block, 3 verify.
#pragma once

#include <cstdint>
#include <utility>

#include "net/asio.h"
#include "rule/request_context.h"
#include "zone/zone.h"

namespace quarrow::rule {

inline constexpr int kDecisionNone = 0;
inline constexpr int kDecisionAllow = 1;
inline constexpr int kDecisionLimited = 1;
inline constexpr int kDecisionBlock = 2;
inline constexpr int kDecisionVerify = 3;

int EvaluateAccessRulesIndexed(const zone::RuleRefs& allow, const zone::RuleRefs& block,
                               const RequestContext& ctx);
// Asynchronous: the verified-crawler check may ask DNS (never blocking the worker).
awaitable<int> EvaluateVerificationRulesIndexed(const zone::RuleRefs& rules,
                                                const RequestContext& ctx);
// Counts the request in the request limiter as a side effect.
int EvaluateRateLimitRulesIndexed(const zone::RuleRefs& rules, const RequestContext& ctx);
// Bytes per second, 0 for no limit.
int64_t EvaluateBandwidthRulesIndexed(const zone::RuleRefs& rules, const RequestContext& ctx);
// (matched, rule): the first matching rule whose action is "cache", cache rules first.
std::pair<bool, const zone::Rule*> EvaluateCacheRulesIndexed(const zone::RuleRefs& cache,
                                                             const zone::RuleRefs& defaults,
                                                             const RequestContext& ctx);

}  // namespace quarrow::rule
