/*
 * Derives a zone's working parts from its configured fields: rule lists that point into Rules,
 * sorted by type and action, and a load balancer built from the upstream list. The balancer comes
 * from one process-wide factory, which is replaced under an exclusive lock and read under a shared
 * lock, so zones can be set up while it is being replaced. Each Upstream builds its URL once, on
 * first use.
 */
#include "zone/zone.h"

#include <shared_mutex>

namespace quarrow::zone {
namespace {

std::shared_mutex g_factory_mu;
BalancerFactory g_factory;

}  // namespace

const std::string& Upstream::URL() const {
  std::call_once(url_->once, [this] {
    url_->url = (Scheme.empty() ? std::string("https") : Scheme) + "://" + Server + ":" +
                std::to_string(Port);
  });
  return url_->url;
}

void SetBalancerFactory(BalancerFactory factory) {
  std::unique_lock lock(g_factory_mu);
  g_factory = std::move(factory);
}

// The lists are cleared first so that indexing again does not add each rule a second time.
void Zone::IndexRules() {
  for (auto* list : {&CacheRules, &DefaultCacheRules, &AccessAllowRules, &AccessBlockRules,
                     &RateLimitRules, &VerificationRules, &BandwidthRules}) {
    list->clear();
  }
  // The lists keep addresses of elements of Rules, so Rules must not be resized or reordered after
  // this.
  for (const Rule& rule : Rules) {
    if (rule.Type == "cache") {
      (rule.HasOnlyDefaultSelector() ? DefaultCacheRules : CacheRules).push_back(&rule);
    } else if (rule.Type == "access") {
      // An access rule whose action is none of the three is left out of every list.
      if (rule.Action == "allow") {
        AccessAllowRules.push_back(&rule);
      } else if (rule.Action == "block") {
        AccessBlockRules.push_back(&rule);
      } else if (rule.Action == "verification") {
        VerificationRules.push_back(&rule);
      }
    } else if (rule.Type == "ratelimit") {
      // A rate limit or bandwidth rule with a limit of zero or less goes into no list.
      if (rule.RateLimit > 0) RateLimitRules.push_back(&rule);
    } else if (rule.Type == "bandwidth") {
      if (rule.BandwidthLimit > 0) BandwidthRules.push_back(&rule);
    }
  }
}

void Zone::InitBalancer() {
  // Clearing first means a zone that has no upstreams, or has no registered factory, ends up with
  // no balancer.
  Balancer.reset();
  HasSingleUpstream = false;
  if (Upstreams.empty()) return;
  std::vector<BalancerEntry> entries;
  entries.reserve(Upstreams.size());
  for (const auto& u : Upstreams) entries.push_back({u.URL(), u.Insecure, u.IsHTTP(), u.Weight});
  {
    std::shared_lock lock(g_factory_mu);
    if (g_factory) Balancer = g_factory(entries);
  }
  // This flag is set even when no factory exists and Balancer stays null.
  HasSingleUpstream = Upstreams.size() == 1;
}

}  // namespace quarrow::zone
