// Compilation of conditions and matching of rules against requests (no geolocation databases in
// this binary: location and ASN conditions see none).
#include <gtest/gtest.h>

#include "rule/rule.h"
#include "unit/rule/rule_fixtures.h"

namespace quarrow::rule {
namespace {

using testing::cond;
using testing::group;
using testing::Req;
using testing::rule;

// Each row gives a selector, a pattern, whether Compile must succeed, and the asn and reputation
// values it must leave behind. The rows show several rules. ASN text takes an "AS" or "as" prefix
// or bare digits, but not mixed case. ASN values run from 0 to 4294967295, and 4294967296 or a
// minus sign is rejected. Reputation is clamped into 0..100, so 200 becomes 100 and -7 becomes 0.
// Selectors other than path and userAgent keep their text as plain text, so an invalid regex under
// "location" or an unknown selector still compiles.
TEST(RuleCompileTest, EachSelectorCompilesItsPattern) {
  struct Case {
    const char* selector;
    const char* pattern;
    bool ok;
    // Rows that leave these out expect zero, which is also what an empty or non-ASN pattern must
    // leave.
    uint32_t asn = 0;
    int reputation = 0;
  } cases[] = {
      {"ip", "10.1.2.3/8", true},
      {"ip", "2001:db8::1", true},
      {"ip", "::ffff:10.0.0.1", true},
      {"ip", "word", false},
      {"asn", "AS64500", true, 64500},
      {"asn", "as64500", true, 64500},
      {"asn", "64500", true, 64500},
      {"asn", "As64500", false},
      {"asn", "AS0", true, 0},
      {"asn", "4294967295", true, 4294967295u},
      {"asn", "4294967296", false},
      {"asn", "-1", false},
      {"reputation", "200", true, 0, 100},
      {"reputation", "-7", true, 0, 0},
      {"reputation", "42", true, 0, 42},
      {"reputation", "high", false},
      {"path", "^/api/", true},
      {"location", "(not a regex", true},  // others are plain text
      {"default", "", true},
      {"nonsense", "[", true},
      {"ip", "", true},  // an empty pattern compiles to nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + " " + c.pattern);
    zone::Condition condition = cond(c.selector, c.pattern);
    auto r = condition.Compile();
    // An ASSERT ends the whole test at the first row whose outcome differs. The error text is
    // printed only when Compile itself failed.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().Text());
    // A failing row has nothing further to check, so its fields are never compared.
    if (!c.ok) continue;
    EXPECT_EQ(condition.asn, c.asn);
    EXPECT_EQ(condition.reputation, c.reputation);
    // Only these two selectors compile a regex, and only for a non-empty pattern. Dereferencing
    // the pattern gives its first character, which is zero for "".
    const bool regex_selector =
        std::string(c.selector) == "path" || std::string(c.selector) == "userAgent";
    EXPECT_EQ(condition.regex != nullptr, regex_selector && *c.pattern);
    // A network is built only for "ip" with a non-empty pattern, so the empty ip row has neither
    // regex nor network.
    EXPECT_EQ(condition.network != nullptr, std::string(c.selector) == "ip" && *c.pattern);
  }
}

// Compile stops at the first bad condition. Here that is "ASx" in the first group, so the error
// names the invalid ASN and never mentions the second group's "bad-ip".
TEST(RuleCompileTest, RuleReportsTheFirstErrorInGroupThenConditionOrder) {
  zone::Rule r;
  r.ConditionGroups = {group({cond("path", "^ok"), cond("asn", "ASx")}),
                       group({cond("ip", "bad-ip")})};
  auto result = r.Compile();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Text().find("invalid ASN"), std::string::npos) << result.error().Text();
  EXPECT_EQ(result.error().Text().find("bad-ip"), std::string::npos) << result.error().Text();
}

// Each row wraps one condition in a one-group rule and matches it against a request built from the
// row's client address, path and user agent. The third argument to cond negates the condition.
// Negation also turns a condition that cannot hold, such as an unparsable address, an absent ASN
// or country, or an absent user agent, into a match. For reputation, the rows pin the cut between
// 15 and 16, and an empty pattern never holds.
TEST(RuleMatchTest, ConditionsTable) {
  struct Case {
    zone::Condition condition;
    const char* ip;
    const char* path;
    const char* ua;
    bool match;
  } cases[] = {
      // Networks: host bits cleared, single addresses, IPv4 in either notation.
      {cond("ip", "10.1.2.3/8"), "10.200.0.1", "/", "", true},
      {cond("ip", "10.1.2.3/8"), "11.0.0.1", "/", "", false},
      {cond("ip", "10.1.2.3"), "10.1.2.3", "/", "", true},
      {cond("ip", "10.1.2.3"), "10.1.2.4", "/", "", false},
      {cond("ip", "10.1.2.3"), "::ffff:10.1.2.3", "/", "", true},
      {cond("ip", "::ffff:10.1.2.3"), "10.1.2.3", "/", "", true},
      {cond("ip", "::ffff:10.1.2.3"), "10.1.2.4", "/", "", false},
      {cond("ip", "::ffff:10.1.2.3"), "::5", "/", "", false},
      {cond("ip", "::ffff:10.0.0.0/104"), "10.9.9.9", "/", "", true},
      {cond("ip", "192.168.0.0/23"), "192.168.1.200", "/", "", true},
      {cond("ip", "192.168.0.0/23"), "192.168.2.1", "/", "", false},
      {cond("ip", "2001:db8::1"), "2001:db8::1", "/", "", true},
      {cond("ip", "2001:db8::1"), "2001:db8::2", "/", "", false},
      {cond("ip", "::/0"), "2001:db8::2", "/", "", true},
      {cond("ip", "::/0"), "10.0.0.1", "/", "", false},  // an IPv6 network never holds IPv4
      {cond("ip", "10.0.0.0/8"), "10.0.0.1", "/", "", true},
      {cond("ip", "10.0.0.0/8"), "not-an-address", "/", "", false},
      {cond("ip", "10.0.0.0/8", true), "not-an-address", "/", "", true},
      {cond("ip", "10.0.0.0/8", true), "10.0.0.1", "/", "", false},
      // Without databases: no ASN and no country, whatever the pattern.
      {cond("asn", "AS0"), "10.0.0.1", "/", "", false},
      {cond("asn", "AS64500"), "10.0.0.1", "/", "", false},
      {cond("asn", "AS64500", true), "10.0.0.1", "/", "", true},
      {cond("location", "de"), "10.0.0.1", "/", "", false},
      {cond("location", "de", true), "10.0.0.1", "/", "", true},
      // Reputation: nothing of the request enters.
      {cond("reputation", "200"), "10.0.0.1", "/", "", true},
      {cond("reputation", "16"), "10.0.0.1", "/", "", true},
      {cond("reputation", "15"), "10.0.0.1", "/", "", false},
      {cond("reputation", "10"), "10.0.0.1", "/", "", false},
      {cond("reputation", "10", true), "10.0.0.1", "/", "", true},
      {cond("reputation", ""), "10.0.0.1", "/", "", false},
      // Static extensions from the path's last dot on.
      {cond("default", ""), "10.0.0.1", "/img/Logo.PNG", "", true},
      {cond("default", ""), "10.0.0.1", "/download", "", false},
      {cond("default", ""), "10.0.0.1", "/api/list.json.d/x", "", false},
      {cond("default", ""), "10.0.0.1", "/a.b/c", "", false},
      {cond("default", ""), "10.0.0.1", "/x/file.tar.gz", "", true},
      {cond("default", ""), "10.0.0.1", "/site.webmanifest", "", true},
      {cond("default", ""), "10.0.0.1", "/x.averyveryverylongextension", "", false},
      // Regular expressions find a match anywhere.
      {cond("path", "^/api/"), "10.0.0.1", "/api/list", "", true},
      {cond("path", "^/api/"), "10.0.0.1", "/v1/api/list", "", false},
      {cond("path", "admin"), "10.0.0.1", "/x/admin/y", "", true},
      {cond("path", ""), "10.0.0.1", "/", "", false},
      {cond("userAgent", "(?i)curl"), "10.0.0.1", "/", "Curl/8.0", true},
      {cond("userAgent", "curl"), "10.0.0.1", "/", "", false},
      {cond("userAgent", "curl", true), "10.0.0.1", "/", "", true},
      // Unknown selectors never hold.
      {cond("country", "DE"), "10.0.0.1", "/", "", false},
      {cond("country", "DE", true), "10.0.0.1", "/", "", true},
  };
  // The trace names the condition, its negation and the request, so a failing row can be found in
  // the table.
  for (auto& c : cases) {
    SCOPED_TRACE(c.condition.Selector + " " + c.condition.Pattern +
                 (c.condition.Negate ? " negated" : "") + " / " + c.ip + " " + c.path);
    // The fixture compiles the rule, so a row whose pattern fails to compile fails the test there
    // rather than here.
    zone::Rule r = rule({group({c.condition})});
    Req req(c.ip, c.path, c.ua);
    EXPECT_EQ(r.MatchRequest(req.ctx), c.match);
  }
}

// SetClientIP fills ParsedIP; clearing it leaves only the client text. The match still succeeds,
// so the ip condition falls back to parsing that text itself.
TEST(RuleMatchTest, IPConditionParsesClientTextWhenNoParsedAddress) {
  zone::Rule r = rule({group({cond("ip", "192.0.2.0/24")})});
  Req req("192.0.2.9");
  req.ctx.ParsedIP.reset();
  EXPECT_TRUE(r.MatchRequest(req.ctx));
}

// Per the conditions table, reputation "100" holds and "0" does not, so the two act as fixed true
// and false conditions. An empty group or a rule with no groups matches, as in "all of nothing".
// Only the exact lowercase "any" switches a group or rule to any-of; "ANY" or "Any" keeps the
// all-of default.
TEST(RuleMatchTest, GroupsAndRulesCombine) {
  const zone::Condition yes = cond("reputation", "100");
  const zone::Condition no = cond("reputation", "0");
  struct Case {
    const char* what;
    zone::Rule rule;
    bool match;
  } cases[] = {
      {"no groups", rule({}), true},
      {"empty group", rule({group({})}), true},
      {"empty group negated", rule({group({}, "", true)}), false},
      {"all of yes, no", rule({group({yes, no})}), false},
      {"any of no, yes", rule({group({no, yes}, "any")}), true},
      {"ANY in capitals means all", rule({group({no, yes}, "ANY")}), false},
      {"negated group", rule({group({no}, "", true)}), true},
      {"negated condition in group", rule({group({cond("reputation", "0", true), yes})}), true},
      {"rule any: second group", rule({group({no}), group({yes})}, "any"), true},
      {"rule all: second group false", rule({group({yes}), group({no})}), false},
      {"rule Any: all required", rule({group({no}), group({yes})}, "Any"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Req req("10.0.0.1");
    EXPECT_EQ(c.rule.MatchRequest(req.ctx), c.match);
  }
}

// The rule must have exactly one group holding exactly one "default" condition; negation at either
// level does not change the answer. A second group, a second condition, a different selector or no
// groups at all gives false.
TEST(RuleMatchTest, HasOnlyDefaultSelector) {
  EXPECT_TRUE(rule({group({cond("default", "")})}).HasOnlyDefaultSelector());
  EXPECT_TRUE(rule({group({cond("default", "", true)}, "", true)}).HasOnlyDefaultSelector());
  EXPECT_FALSE(rule({group({cond("default", ""), cond("path", "^/")})}).HasOnlyDefaultSelector());
  EXPECT_FALSE(
      rule({group({cond("default", "")}), group({cond("default", "")})}).HasOnlyDefaultSelector());
  EXPECT_FALSE(rule({group({cond("path", "\\.css$")})}).HasOnlyDefaultSelector());
  EXPECT_FALSE(rule({}).HasOnlyDefaultSelector());
}

// The table has 73 entries, each starting with a dot. Each one is recognised when it ends a path,
// which ties hasStaticExtension to the table entry by entry.
TEST(RuleMatchTest, StaticExtensionTable) {
  EXPECT_EQ(staticExtensions.size(), 73u);
  for (std::string_view ext : staticExtensions) {
    EXPECT_TRUE(ext.starts_with('.')) << ext;
    EXPECT_TRUE(hasStaticExtension("/file" + std::string(ext))) << ext;
  }
}

}  // namespace
}  // namespace quarrow::rule
