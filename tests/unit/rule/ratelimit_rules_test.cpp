// Rate-limit rules: the limiter key of each rule and the evaluation against the
// real limiter.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ratelimit/ratelimit.h"
#include "rule/evaluate.h"
#include "rule/rule.h"
#include "unit/rule/rule_fixtures.h"

namespace quarrow::rule {
namespace {

using testing::cond;
using testing::group;
using testing::refs;
using testing::Req;
using testing::rule;

// Limiter windows are calendar minutes: keep a counting test inside one.
void stayInsideOneMinute() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto into = std::chrono::duration_cast<std::chrono::seconds>(now) % 60;
  // Inside the last three seconds of a minute, sleeping four seconds lands just past the boundary.
  // The test's requests then all fall in one calendar-minute window instead of being split across
  // two.
  if (into >= std::chrono::seconds(57)) std::this_thread::sleep_for(std::chrono::seconds(4));
}

// Each row gives a rule, a client address and the expected key. The key is the zone name and the
// normalised client address, plus the first non-empty path pattern found across groups in order,
// whether negated or not. An IPv6 client is reduced to its /56 with host bits cleared, so
// 2001:db8:aa:bbcc::1 becomes 2001:db8:aa:bb00::/56. An IPv4-mapped address is written as plain
// IPv4, and text that does not parse is used unchanged.
TEST(RateLimitKeyTest, AddressAndFirstPathPattern) {
  struct Case {
    const char* what;
    zone::Rule rule;
    const char* ip;
    bool drop_parsed;
    std::string key;
  } cases[] = {
      {"no path condition", rule({group({cond("userAgent", "bot")})}), "192.0.2.1", false,
       "shop:192.0.2.1"},
      {"path condition", rule({group({cond("path", "^/api/")})}), "192.0.2.1", false,
       "shop:192.0.2.1:^/api/"},
      {"negated path condition", rule({group({cond("path", "^/api/", true)})}), "192.0.2.1", false,
       "shop:192.0.2.1:^/api/"},
      {"first non-empty path across groups",
       rule({group({cond("path", ""), cond("ip", "192.0.2.0/24")}),
             group({cond("path", "^/login"), cond("path", "^/other")})}),
       "192.0.2.1", false, "shop:192.0.2.1:^/login"},
      {"IPv6 client by its /56", rule({}), "2001:db8:aa:bbcc::1", false,
       "shop:2001:db8:aa:bb00::/56"},
      {"IPv4-mapped client as IPv4", rule({}), "::ffff:192.0.2.1", false, "shop:192.0.2.1"},
      {"unparsed address re-normalised", rule({}), "192.0.2.1", true, "shop:192.0.2.1"},
      {"unparsable address unchanged", rule({}), "garbage", false, "shop:garbage"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Req req(c.ip, "/", "", "shop");
    // Without ParsedIP the key must come from re-parsing the client text, which still yields the
    // normalised form.
    if (c.drop_parsed) req.ctx.ParsedIP.reset();
    EXPECT_EQ(buildRateLimitKey(c.rule, req.ctx), c.key);
  }
}

TEST(RateLimitEvaluateTest, RulesWithoutPathShareOneCounter) {
  // The limiter is set up before any evaluation; each test uses its own zone name, which heads the
  // key, so counts from other tests do not mix in.
  ratelimit::Init();
  stayInsideOneMinute();
  zone::Rule ten = rule({}, "", "ratelimit", "");
  ten.RateLimit = 10;
  zone::Rule hundred = rule({}, "", "ratelimit", "");
  hundred.RateLimit = 100;
  // Neither rule has a path pattern, so both build the same key and count into one window.
  const zone::RuleRefs rules = refs({&ten, &hundred});
  // Each request counts twice in the shared window, so the first rule refuses
  // the sixth.
  Req req("203.0.113.50", "/", "", "shared-counter");
  // Five requests bring the shared count to ten without a refusal; the sixth goes past the
  // ten-request rule.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(EvaluateRateLimitRulesIndexed(rules, req.ctx), kDecisionNone) << "request " << i;
  }
  EXPECT_EQ(EvaluateRateLimitRulesIndexed(rules, req.ctx), kDecisionLimited);
  // Another client has its own window.
  EXPECT_EQ(
      EvaluateRateLimitRulesIndexed(rules, Req("203.0.113.51", "/", "", "shared-counter").ctx),
      kDecisionNone);
}

// The negated path rule matches every path except /api/ ones. Its key carries the pattern
// "^/api/", so it counts separately from any path-less rule for the same client.
TEST(RateLimitEvaluateTest, PathRuleCountsApart) {
  ratelimit::Init();
  stayInsideOneMinute();
  zone::Rule api = rule({group({cond("path", "^/api/", true)})}, "", "ratelimit", "");
  api.RateLimit = 2;
  const zone::RuleRefs rules = refs({&api});
  Req page("203.0.113.60", "/page", "", "apart");
  EXPECT_EQ(EvaluateRateLimitRulesIndexed(rules, page.ctx), kDecisionNone);
  EXPECT_EQ(EvaluateRateLimitRulesIndexed(rules, page.ctx), kDecisionNone);
  // With a limit of two, the first two page requests pass and the third is limited.
  EXPECT_EQ(EvaluateRateLimitRulesIndexed(rules, page.ctx), kDecisionLimited);
  // The negated rule does not match /api/ paths, so they are never counted
  // against it.
  Req api_req("203.0.113.60", "/api/x", "", "apart");
  EXPECT_EQ(EvaluateRateLimitRulesIndexed(rules, api_req.ctx), kDecisionNone);
}

}  // namespace
}  // namespace quarrow::rule
