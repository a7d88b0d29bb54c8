// The access, cache and bandwidth evaluations over indexed rule lists.
#include <gtest/gtest.h>

#include "rule/evaluate.h"
#include "unit/rule/rule_fixtures.h"

namespace quarrow::rule {
namespace {

using testing::cond;
using testing::group;
using testing::refs;
using testing::Req;
using testing::rule;

// Allow rules are checked first, so any matching allow wins over every block. If no allow matches,
// the first matching block blocks, and with no match the decision is kDecisionNone.
TEST(EvaluateTest, AccessAllowOverridesEveryBlock) {
  const zone::Rule office = rule({group({cond("ip", "192.0.2.0/24")})}, "", "access", "allow");
  const zone::Rule block_all = rule({}, "", "access", "block");
  const zone::Rule block_admin = rule({group({cond("path", "^/admin")})}, "", "access", "block");
  const zone::Rule allow_all = rule({}, "", "access", "allow");
  struct Case {
    const char* what;
    zone::RuleRefs allow, block;
    const char* ip;
    const char* path;
    int decision;
  } cases[] = {
      {"allowed address passes a blanket block", refs({&office}), refs({&block_all}), "192.0.2.7",
       "/admin", kDecisionAllow},
      {"other address blocked", refs({&office}), refs({&block_all}), "198.51.100.1", "/",
       kDecisionBlock},
      {"second block rule matches", refs({}), refs({&block_admin, &block_all}), "198.51.100.1", "/",
       kDecisionBlock},
      {"no rule matches", refs({&office}), refs({&block_admin}), "198.51.100.1", "/",
       kDecisionNone},
      {"allow rule without groups disables blocks", refs({&allow_all}),
       refs({&block_admin, &block_all}), "198.51.100.1", "/admin", kDecisionAllow},
      {"empty lists", refs({}), refs({}), "198.51.100.1", "/", kDecisionNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Req req(c.ip, c.path);
    // In "second block rule matches", /admin does not match "/", so the decision comes from
    // block_all further down the list.
    EXPECT_EQ(EvaluateAccessRulesIndexed(c.allow, c.block, req.ctx), c.decision);
  }
}

TEST(EvaluateTest, CacheRuleWithAnotherActionIsSkipped) {
  const zone::Rule bypass = rule({group({cond("path", "^/img/")})}, "", "cache", "bypass");
  const zone::Rule images = rule({group({cond("path", "^/img/")})}, "", "cache", "cache");
  const zone::Rule statics = rule({group({cond("default", "")})}, "", "cache", "cache");
  const zone::RuleRefs cache = refs({&bypass, &images});
  const zone::RuleRefs defaults = refs({&statics});

  Req img("10.0.0.1", "/img/a.png");
  // bypass also matches /img/ but has another action, so it is passed over rather than ending the
  // search, and images is returned.
  EXPECT_EQ(EvaluateCacheRulesIndexed(cache, defaults, img.ctx), std::make_pair(true, &images));
  Req css("10.0.0.1", "/site.css");
  // No cache rule matches /site.css, so the statics rule from the defaults list answers; /about
  // matches neither list.
  EXPECT_EQ(EvaluateCacheRulesIndexed(cache, defaults, css.ctx), std::make_pair(true, &statics));
  Req page("10.0.0.1", "/about");
  EXPECT_FALSE(EvaluateCacheRulesIndexed(cache, defaults, page.ctx).first);
  EXPECT_FALSE(EvaluateCacheRulesIndexed(refs({&bypass}), refs({}), img.ctx).first);
}

// A matching rule whose limit is 0 is skipped. The first match with a positive limit decides, and
// if there is none the result is 0.
TEST(EvaluateTest, BandwidthTakesTheFirstMatchingPositiveLimit) {
  zone::Rule zero = rule({}, "", "bandwidth", "");
  zero.BandwidthLimit = 0;
  zone::Rule video = rule({group({cond("path", "\\.mp4$")})}, "", "bandwidth", "");
  video.BandwidthLimit = 500000;
  zone::Rule all = rule({}, "", "bandwidth", "");
  all.BandwidthLimit = 2000000;
  const zone::RuleRefs rules = refs({&zero, &video, &all});
  EXPECT_EQ(EvaluateBandwidthRulesIndexed(rules, Req("10.0.0.1", "/v.mp4").ctx), 500000);
  EXPECT_EQ(EvaluateBandwidthRulesIndexed(rules, Req("10.0.0.1", "/page").ctx), 2000000);
  EXPECT_EQ(EvaluateBandwidthRulesIndexed(refs({&zero, &video}), Req("10.0.0.1", "/p").ctx), 0);
}

}  // namespace
}  // namespace quarrow::rule
