/*
 * Turns management API input into a ready zone: the rules JSON is decoded, each rule compiled,
 * then rules are indexed and the balancer built, in the same order loadZoneFile uses.
 */
#include "zone/api.h"

#include "zone/records.h"

namespace quarrow::zone {

Result<std::shared_ptr<Zone>> CreateZoneFromAPI(std::string name, std::vector<std::string> domains,
                                                std::vector<Upstream> upstreams,
                                                std::string_view rules_json) {
  auto zone = std::make_shared<Zone>();
  zone->Zone = std::move(name);
  zone->Domains = std::move(domains);
  zone->Upstreams = std::move(upstreams);
  if (!rules_json.empty()) {
    auto rules = DecodeRules(rules_json);
    if (!rules) return Fail(rules.error());
    zone->Rules = std::move(*rules);
    for (auto& rule : zone->Rules) {
      // The first rule that fails to compile aborts the call, and no zone is returned.
      if (auto r = rule.Compile(); !r) return Fail(r.error());
    }
  }
  zone->IndexRules();
  zone->InitBalancer();
  return zone;
}

}  // namespace quarrow::zone
