// A zone's rules as read from its file, and their compiled conditions.
//
// The records carry the file fields plus the compiled forms that matching needs; `Compile` fills
// them once when a zone is loaded, so a bad pattern fails the zone instead of a request. Matching
// and the per-list evaluations build on these records.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace re2 {
class RE2;
}

namespace quarrow::rule {
struct RequestContext;
}

namespace quarrow::zone {

// An address network. Addresses are held in 16 bytes; an IPv4 network is held in its
// IPv4-mapped form with `bits` counting from the start of those 16 bytes.
struct Network {
  std::array<uint8_t, 16> address{};  // host bits cleared
  int bits = 0;
  bool ipv4 = false;  // written as an IPv4 address (or in IPv4-mapped notation)
};

struct Condition {
  std::string Selector;
  std::string Pattern;
  bool Negate = false;

  // Compiled forms, filled only as the selector needs.
  std::shared_ptr<const re2::RE2> regex;   // "path", "userAgent"
  std::shared_ptr<const Network> network;  // "ip"
  int reputation = 0;                      // "reputation", 0 to 100
  uint32_t asn = 0;                        // "asn"; 0 means none

  Result<void> Compile();
};

struct ConditionGroup {
  std::string Match;
  bool Negate = false;
  std::vector<Condition> Conditions;

  std::vector<Condition> compiled;  // one per entry of Conditions, after Compile

  Result<void> Compile();
};

struct Rule {
  std::string Type;
  std::string Action;
  std::vector<ConditionGroup> ConditionGroups;
  std::string ConditionGroupMatch;
  int64_t RateLimit = 0;
  int64_t BandwidthLimit = 0;
  int64_t CacheTTL = 0;
  std::string QueryMode;

  std::vector<ConditionGroup> compiled;  // one per entry of ConditionGroups, after Compile

  // Compiles every condition; the first error, in group then condition order, is returned.
  Result<void> Compile();
  // Exactly one compiled group holding exactly one compiled condition, of selector "default".
  bool HasOnlyDefaultSelector() const;
  // Whether the request satisfies the compiled conditions; a rule without groups matches every
  // request. Stops as soon as the outcome is known, so later lookups and expressions never run.
  bool MatchRequest(const rule::RequestContext& ctx) const;
};

// Parses "address/bits" (host bits cleared) or a plain address; used by the "ip" selector.
Result<Network> ParseNetwork(std::string_view text);

}  // namespace quarrow::zone
