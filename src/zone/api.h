// Zones built from management API input.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "zone/zone.h"

namespace quarrow::zone {

// A zone from its name, domains, upstreams and rules as raw JSON text (an array of rule records;
// empty for none): rules parsed and compiled, indexed, balancer built. The zone is returned, not
// registered, and has no ACME settings. Presence of domains and upstreams is the caller's check.
Result<std::shared_ptr<Zone>> CreateZoneFromAPI(std::string name, std::vector<std::string> domains,
                                                std::vector<Upstream> upstreams,
                                                std::string_view rules_json);

}  // namespace quarrow::zone
