// Small builders for rules and requests in rule tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/http/request.h"
#include "rule/request_context.h"
#include "zone/rule.h"
#include "zone/zone.h"

namespace quarrow::rule::testing {

inline zone::Condition cond(std::string selector, std::string pattern, bool negate = false) {
  zone::Condition c;
  c.Selector = std::move(selector);
  c.Pattern = std::move(pattern);
  c.Negate = negate;
  return c;
}

inline zone::ConditionGroup group(std::vector<zone::Condition> conditions, std::string match = "",
                                  bool negate = false) {
  zone::ConditionGroup g;
  g.Conditions = std::move(conditions);
  g.Match = std::move(match);
  g.Negate = negate;
  return g;
}

// A compiled rule; a pattern that does not compile fails the test.
inline zone::Rule rule(std::vector<zone::ConditionGroup> groups, std::string group_match = "",
                       std::string type = "access", std::string action = "block") {
  zone::Rule r;
  r.Type = std::move(type);
  r.Action = std::move(action);
  r.ConditionGroups = std::move(groups);
  r.ConditionGroupMatch = std::move(group_match);
  auto compiled = r.Compile();
  EXPECT_TRUE(compiled) << compiled.error().Text();
  return r;
}

inline zone::RuleRefs refs(std::initializer_list<const zone::Rule*> rules) {
  zone::RuleRefs out;
  for (const zone::Rule* r : rules) out.push_back(r);
  return out;
}

// A request and its rule context; the context points into the request, so both stay together.
struct Req {
  explicit Req(std::string ip, std::string path = "/", std::string user_agent = "",
               std::string zone = "z") {
    request = std::make_unique<net::http::Request>();
    request->path = std::move(path);
    if (!user_agent.empty()) request->headers.Set("User-Agent", user_agent);
    ctx.Request = request.get();
    ctx.SetClientIP(ip);
    ctx.ZoneName = std::move(zone);
  }
  std::unique_ptr<net::http::Request> request;
  RequestContext ctx;
};

}  // namespace quarrow::rule::testing
