/*
 * Exercises Registry, which maps host names to zones and to certificates, along with the Zone,
 * Upstream, Rule and Condition helpers. Lookup tries the exact name first, then one wildcard level
 * formed from the text after the first dot. A later zone wins a shared name, and removing the
 * earlier zone drops that name. ConfigVersion counts published changes, and each test checks how
 * many bumps an operation makes. The concurrency tests flip between two domain sets while two
 * reader threads look up hosts present in both, and require that no lookup misses.
 */
#include "zone/registry.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "unit/zone/test_certs.h"

namespace quarrow::zone {
namespace {

// Zones here carry only a name and domains, since lookups need nothing else.
ZonePtr makeZone(std::string name, std::vector<std::string> domains) {
  auto z = std::make_shared<Zone>();
  z->Zone = std::move(name);
  z->Domains = std::move(domains);
  return z;
}

std::string nameOf(const ZonePtr& z) { return z ? z->Zone : "<none>"; }

// Matching is case-sensitive. a.example.com misses exactly, then tries *.example.com and hits.
// b.a.example.com tries only *.a.example.com and misses. A.example.com passes because its first
// label is dropped, while a.Example.com keeps the uppercase and misses. x. has nothing after its
// dot and gets no hit from the "*." entry.
TEST(RegistryTest, ExactThenOneWildcardLevel) {
  Registry r;
  r.AddZone(makeZone("site", {"example.com", "*.example.com", "*.", "localhost"}));
  struct {
    const char* host;
    bool found;
  } cases[] = {
      {"example.com", true},
      {"a.example.com", true},
      {"b.a.example.com", false},
      {"Example.com", false},
      {"A.example.com", true},
      {"a.Example.com", false},
      {"*.", true},
      {"x.", false},
      {"localhost", true},
      {"localhostx", false},
      {"*.example.com", true},
      {"example.com.", false},
      {"", false},
      {".example.com", true},  // the text after the first dot is the wildcard base
  };
  for (const auto& c : cases) EXPECT_EQ(r.GetZone(c.host) != nullptr, c.found) << c.host;
}

// shared.com resolves to b, the later zone. Removing a still clears that name outright instead of
// handing it back to b.
TEST(RegistryTest, SharedDomainGoesToTheLaterZoneAndLeavesWithTheEarlier) {
  Registry r;
  r.AddZone(makeZone("a", {"a.com", "shared.com"}));
  r.AddZone(makeZone("b", {"shared.com", "b.com"}));
  EXPECT_EQ(nameOf(r.GetZone("shared.com")), "b");
  EXPECT_TRUE(r.RemoveZone("a"));
  EXPECT_EQ(r.GetZone("shared.com"), nullptr);
  EXPECT_EQ(nameOf(r.GetZone("b.com")), "b");
  EXPECT_EQ(r.GetZone("a.com"), nullptr);
}

// Replacing a zone by name takes the version from 1 to 3, two bumps. It drops every domain the new
// copy no longer lists, wildcards included.
TEST(RegistryTest, ReplacingAZoneBumpsTwiceAndDropsItsOldDomains) {
  Registry r;
  r.AddZone(makeZone("site", {"old.com", "keep.com", "*.gone.com"}));
  // ConfigLastModified becomes positive with the first change.
  EXPECT_EQ(r.ConfigVersion.load(), 1);
  EXPECT_GT(r.ConfigLastModified.load(), 0);
  r.AddZone(makeZone("site", {"keep.com", "new.com"}));
  EXPECT_EQ(r.ConfigVersion.load(), 3);
  EXPECT_EQ(r.GetZone("old.com"), nullptr);
  EXPECT_EQ(r.GetZone("x.gone.com"), nullptr);
  EXPECT_EQ(nameOf(r.GetZone("keep.com")), "site");
  EXPECT_EQ(nameOf(r.GetZone("new.com")), "site");
  EXPECT_EQ(r.GetAllZones().size(), 1u);

  // A failed remove leaves the version alone, and a successful one adds one.
  EXPECT_FALSE(r.RemoveZone("nosuch"));
  EXPECT_EQ(r.ConfigVersion.load(), 3);
  EXPECT_TRUE(r.RemoveZone("site"));
  EXPECT_EQ(r.ConfigVersion.load(), 4);
  EXPECT_EQ(r.GetZone("keep.com"), nullptr);
}

// With no domains nothing points at the zone, so neither listing nor removal by name finds it.
TEST(RegistryTest, ZoneWithoutDomainsIsNeverFoundOrListed) {
  Registry r;
  r.AddZone(makeZone("empty", {}));
  EXPECT_TRUE(r.GetAllZones().empty());
  EXPECT_FALSE(r.RemoveZone("empty"));
}

// A zone reachable by several exact and wildcard names still appears only once in the list.
TEST(RegistryTest, GetAllZonesListsEachNameOnce) {
  Registry r;
  r.AddZone(makeZone("a", {"a1.com", "a2.com", "*.a.com"}));
  r.AddZone(makeZone("b", {"*.b.com"}));
  std::multiset<std::string> names;
  for (const auto& z : r.GetAllZones()) names.insert(z->Zone);
  EXPECT_EQ(names, (std::multiset<std::string>{"a", "b"}));
}

// ReplaceAllZones swaps the whole set as a single version bump and drops zones not in it. Within
// the new set, the later zone takes a shared name. ClearAll adds one more bump.
TEST(RegistryTest, ReplaceAllZonesAndClearAll) {
  Registry r;
  r.AddZone(makeZone("old", {"old.com"}));
  int64_t v = r.ConfigVersion.load();
  r.ReplaceAllZones({makeZone("x", {"x.com", "same.com"}), makeZone("y", {"same.com", "*.y.com"})});
  EXPECT_EQ(r.ConfigVersion.load(), v + 1);
  EXPECT_EQ(r.GetZone("old.com"), nullptr);
  EXPECT_EQ(nameOf(r.GetZone("same.com")), "y");  // the later zone wins a shared key
  EXPECT_EQ(nameOf(r.GetZone("q.y.com")), "y");

  r.ClearAll();
  EXPECT_EQ(r.ConfigVersion.load(), v + 2);
  for (const char* host : {"x.com", "same.com", "q.y.com"}) EXPECT_EQ(r.GetZone(host), nullptr);
  EXPECT_TRUE(r.GetAllZones().empty());
}

// The two certificates are generated once for the suite and shared by all its tests. a_ and b_
// have different keys, so a_'s certificate with b_'s key is a mismatched pair.
class RegistryCertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = testing::MakeCert("a");
    b_ = testing::MakeCert("b");
  }
  static testing::TestCert a_, b_;
};
testing::TestCert RegistryCertTest::a_;
testing::TestCert RegistryCertTest::b_;

// A wildcard certificate answers one label below its base and the literal *.example.com name. It
// does not answer the bare base or a name two labels down.
TEST_F(RegistryCertTest, WildcardCertificateServesOneLevelAndItsOwnName) {
  Registry r;
  ASSERT_TRUE(r.AddCertificate("w", {"*.example.com"}, a_.cert_pem, a_.key_pem));
  EXPECT_NE(r.GetCertificate("a.example.com"), nullptr);
  EXPECT_NE(r.GetCertificate("*.example.com"), nullptr);
  EXPECT_EQ(r.GetCertificate("example.com"), nullptr);
  EXPECT_EQ(r.GetCertificate("b.a.example.com"), nullptr);
  EXPECT_EQ(r.ConfigVersion.load(), 1);
  CertificateInfo info;
  ASSERT_TRUE(r.GetCertificateInfo("w", info));
  EXPECT_EQ(info.Domains, std::vector<std::string>{"*.example.com"});
}

// A refused add must publish nothing: the same certificate object keeps serving, the extra name is
// not added and the version does not move.
TEST_F(RegistryCertTest, MismatchedKeyIsRefusedAndTheOldCertificateKeepsServing) {
  Registry r;
  ASSERT_TRUE(r.AddCertificate("site", {"site.com"}, a_.cert_pem, a_.key_pem));
  auto before = r.GetCertificate("site.com");
  auto bad = r.AddCertificate("site", {"site.com", "other.com"}, a_.cert_pem, b_.key_pem);
  ASSERT_FALSE(bad);
  EXPECT_EQ(r.GetCertificate("site.com"), before);
  EXPECT_EQ(r.GetCertificate("other.com"), nullptr);
  EXPECT_EQ(r.ConfigVersion.load(), 1);
}

// As with zones, replacing by id bumps twice and drops the old names, wildcards included.
TEST_F(RegistryCertTest, ReplacingAndRemovingById) {
  Registry r;
  ASSERT_TRUE(r.AddCertificate("site", {"old.com", "*.w.com"}, a_.cert_pem, a_.key_pem));
  ASSERT_TRUE(r.AddCertificate("site", {"new.com"}, b_.cert_pem, b_.key_pem));
  EXPECT_EQ(r.ConfigVersion.load(), 3);
  EXPECT_EQ(r.GetCertificate("old.com"), nullptr);
  EXPECT_EQ(r.GetCertificate("x.w.com"), nullptr);
  EXPECT_NE(r.GetCertificate("new.com"), nullptr);
  EXPECT_FALSE(r.RemoveCertificate("nosuch"));
  EXPECT_TRUE(r.RemoveCertificate("site"));
  EXPECT_EQ(r.GetCertificate("new.com"), nullptr);
  EXPECT_TRUE(r.GetCertificateInfos().empty());
  EXPECT_EQ(r.ConfigVersion.load(), 4);
}

// ReplaceAllCertificates is all-or-nothing, so the bad third pair leaves the earlier set and the
// version exactly as they were.
TEST_F(RegistryCertTest, ReplaceAllWithABadThirdEntryChangesNothing) {
  Registry r;
  ASSERT_TRUE(r.AddCertificate("keep", {"keep.com"}, a_.cert_pem, a_.key_pem));
  int64_t v = r.ConfigVersion.load();
  auto err = r.ReplaceAllCertificates({{"one", {"one.com"}, a_.cert_pem, a_.key_pem},
                                       {"two", {"two.com"}, b_.cert_pem, b_.key_pem},
                                       {"three", {"three.com"}, a_.cert_pem, b_.key_pem}});
  ASSERT_FALSE(err);
  EXPECT_NE(r.GetCertificate("keep.com"), nullptr);
  for (const char* n : {"one.com", "two.com", "three.com"}) EXPECT_EQ(r.GetCertificate(n), nullptr);
  EXPECT_EQ(r.GetCertificateInfos().size(), 1u);
  EXPECT_EQ(r.ConfigVersion.load(), v);

  // The same id twice in one batch behaves like two adds in a row.
  ASSERT_TRUE(r.ReplaceAllCertificates({{"one", {"one.com", "*.w.com"}, a_.cert_pem, a_.key_pem},
                                        {"one", {"again.com"}, b_.cert_pem, b_.key_pem}}));
  EXPECT_EQ(r.GetCertificate("keep.com"), nullptr);
  // A repeated id takes its earlier names away, as two adds in a row would.
  EXPECT_EQ(r.GetCertificate("one.com"), nullptr);
  EXPECT_EQ(r.GetCertificate("a.w.com"), nullptr);
  EXPECT_NE(r.GetCertificate("again.com"), nullptr);
  EXPECT_EQ(r.GetCertificateInfos().size(), 1u);
  EXPECT_EQ(r.ConfigVersion.load(), v + 4);  // two adds, one replacement, the summary

  // ClearAll removes certificates as well as zones.
  r.ClearAll();
  EXPECT_EQ(r.GetCertificate("again.com"), nullptr);
  EXPECT_EQ(r.CertificateCount(), 0u);
  EXPECT_TRUE(r.GetCertificateInfos().empty());
}

// InstallCertificate serves names without an id, so the certificate is not counted, not listed and
// does not bump the version.
TEST_F(RegistryCertTest, InstalledCertificateServesWithoutBeingListed) {
  Registry r;
  auto cert = net::tls::ParseCertifiedKey(a_.cert_pem, a_.key_pem);
  ASSERT_TRUE(cert);
  r.InstallCertificate({"*.issued.com", "issued.com"}, *cert);
  EXPECT_EQ(r.GetCertificate("a.issued.com"), *cert);
  EXPECT_EQ(r.GetCertificate("issued.com"), *cert);
  EXPECT_EQ(r.CertificateTable()->count("*.issued.com"),
            0u);  // a wildcard goes under its base only
  EXPECT_EQ(r.CertificateCount(), 0u);
  EXPECT_EQ(r.ConfigVersion.load(), 0);
}

// Hosts in both the old and the new set, reached by an exact name in one and a wildcard in the
// other, so a publication order that lets them fall between the two tables shows up as a miss.
const std::vector<std::string> kSetA = {"stay.com", "a.cross.com", "*.wild.com", "*.both.com"};
const std::vector<std::string> kSetB = {"stay.com", "*.cross.com", "b.wild.com", "*.both.com"};
const std::vector<std::string> kHostsInBoth = {"stay.com", "a.cross.com", "b.wild.com",
                                               "x.both.com"};

// Two reader threads loop over kHostsInBoth and count each failed lookup. Meanwhile the calling
// thread flips 400 times, with even i selecting set B in the callers. The readers are stopped and
// joined before the count is read, so any non-zero result means a reader saw a state where a
// shared host resolved nowhere.
template <class Lookup, class Flip>
long missesWhileFlipping(Lookup lookup, Flip flip) {
  std::atomic<bool> stop{false};
  std::atomic<long> misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (const auto& h : kHostsInBoth) {
          if (!lookup(h)) ++misses;
        }
      }
    });
  }
  for (int i = 0; i < 400; ++i) flip(i % 2 == 0);
  stop = true;
  for (auto& t : readers) t.join();
  return misses.load();
}

TEST(RegistryConcurrencyTest, BulkZoneReplacementNeverDropsAHostInBothSets) {
  Registry r;
  // The extra zone "other" only exists before the first flip, because each flip replaces the whole
  // set with z alone.
  r.ReplaceAllZones({makeZone("z", kSetA), makeZone("other", {"o.com"})});
  long misses =
      missesWhileFlipping([&](const std::string& h) { return r.GetZone(h) != nullptr; },
                          [&](bool b) { r.ReplaceAllZones({makeZone("z", b ? kSetB : kSetA)}); });
  EXPECT_EQ(misses, 0);
}

TEST(RegistryConcurrencyTest, ReplacingAZoneByNameNeverDropsAHostInBothSets) {
  Registry r;
  r.AddZone(makeZone("z", kSetA));
  long misses = missesWhileFlipping([&](const std::string& h) { return r.GetZone(h) != nullptr; },
                                    [&](bool b) { r.AddZone(makeZone("z", b ? kSetB : kSetA)); });
  EXPECT_EQ(misses, 0);
}

TEST_F(RegistryCertTest, BulkCertificateReplacementNeverDropsAHostInBothSets) {
  Registry r;
  ASSERT_TRUE(r.AddCertificate("c", kSetA, a_.cert_pem, a_.key_pem));
  long misses = missesWhileFlipping(
      [&](const std::string& h) { return r.GetCertificate(h) != nullptr; },
      [&](bool b) {
        // ASSERT inside the lambda returns only from the lambda, so a failure is recorded but the
        // flipping goes on.
        ASSERT_TRUE(r.ReplaceAllCertificates({{"c", b ? kSetB : kSetA, a_.cert_pem, a_.key_pem}}));
      });
  EXPECT_EQ(misses, 0);
}

// Builds and compiles a rule in one step. A failed Compile is reported, but the rule is still
// returned.
Rule makeRule(std::string type, std::string action, std::vector<ConditionGroup> groups = {},
              int64_t rate = 0, int64_t bandwidth = 0) {
  Rule r;
  r.Type = std::move(type);
  r.Action = std::move(action);
  r.ConditionGroups = std::move(groups);
  r.RateLimit = rate;
  r.BandwidthLimit = bandwidth;
  EXPECT_TRUE(r.Compile());
  return r;
}

ConditionGroup group(std::vector<Condition> conditions, bool negate = false) {
  ConditionGroup g;
  g.Conditions = std::move(conditions);
  g.Negate = negate;
  return g;
}

// IndexRules files rules by exact Type and Action. Rule 0, whose one group holds just a default
// condition, lands in DefaultCacheRules despite both negations. Rule 1 adds a path condition and
// lands in CacheRules with rule 2. Unknown actions, a zero rate limit, negative bandwidth and a
// capitalised type are filed nowhere.
TEST(ZoneTest, IndexRulesFilesEachRuleInAtMostOneList) {
  Zone z;
  Condition def;
  def.Selector = "default";
  def.Negate = true;
  Condition path;
  path.Selector = "path";
  path.Pattern = "^/img";
  z.Rules = {
      makeRule("cache", "cache", {group({def}, true)}),  // 0 default cache, negation ignored
      makeRule("cache", "cache", {group({def, path})}),  // 1 cache
      makeRule("cache", "cache"),                        // 2 cache
      makeRule("access", "allow"),                       // 3
      makeRule("access", "block"),                       // 4
      makeRule("access", "verification"),                // 5
      makeRule("access", "deny"),                        // 6 none
      makeRule("ratelimit", "", {}, 10),                 // 7
      makeRule("ratelimit", "", {}, 0),                  // 8 none
      makeRule("bandwidth", "", {}, 0, 1000),            // 9
      makeRule("bandwidth", "", {}, 0, -1),              // 10 none
      makeRule("Access", "allow"),                       // 11 none: exact type
  };
  z.IndexRules();
  auto at = [&](std::initializer_list<int> idx) {
    std::vector<const Rule*> out;
    for (int i : idx) out.push_back(&z.Rules[i]);
    return out;
  };
  using V = std::vector<const Rule*>;
  EXPECT_EQ(V(z.DefaultCacheRules), at({0}));
  EXPECT_EQ(V(z.CacheRules), at({1, 2}));
  EXPECT_EQ(V(z.AccessAllowRules), at({3}));
  EXPECT_EQ(V(z.AccessBlockRules), at({4}));
  EXPECT_EQ(V(z.VerificationRules), at({5}));
  EXPECT_EQ(V(z.RateLimitRules), at({7}));
  EXPECT_EQ(V(z.BandwidthRules), at({9}));

  // A copy never points into the original's rules.
  Zone copy = z;
  EXPECT_TRUE(copy.CacheRules.empty());
  copy.IndexRules();
  EXPECT_EQ(copy.CacheRules.front(), &copy.Rules[1]);
}

// URL joins scheme, server and port with no brackets around an IPv6 host. An empty scheme means
// https, and IsHTTP matches only lowercase http.
TEST(ZoneTest, UpstreamURL) {
  EXPECT_EQ(Upstream("origin", 443, "", false, 0).URL(), "https://origin:443");
  EXPECT_EQ(Upstream("10.0.0.1", 80, "http", false, 0).URL(), "http://10.0.0.1:80");
  EXPECT_EQ(Upstream("::1", 8443, "https", true, 0).URL(), "https://::1:8443");
  EXPECT_TRUE(Upstream("o", 80, "http", false, 0).IsHTTP());
  EXPECT_FALSE(Upstream("o", 80, "HTTP", false, 0).IsHTTP());
  // Reading URL before assigning a new value must not leave the old URL behind.
  Upstream u("a", 1, "", false, 0);
  (void)u.URL();
  u = Upstream("b", 2, "http", false, 0);
  EXPECT_EQ(u.URL(), "http://b:2");
}

// InitBalancer calls the factory once with one entry per upstream, or not at all when there are
// none. HasSingleUpstream is true only for exactly one upstream. The factory is reset at the end
// because this lambda captures locals by reference.
TEST(ZoneTest, InitBalancerHandsTheUpstreamsToTheFactory) {
  std::vector<BalancerEntry> seen;
  int calls = 0;
  SetBalancerFactory([&](const std::vector<BalancerEntry>& entries) {
    ++calls;
    seen = entries;
    return std::shared_ptr<upstream::Balancer>();
  });
  Zone none;
  none.InitBalancer();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(none.HasSingleUpstream);

  Zone one;
  one.Upstreams = {Upstream("o", 8080, "http", true, 3)};
  one.InitBalancer();
  EXPECT_TRUE(one.HasSingleUpstream);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].url, "http://o:8080");
  EXPECT_TRUE(seen[0].insecure);
  EXPECT_TRUE(seen[0].plain_http);
  EXPECT_EQ(seen[0].weight, 3);

  Zone two;
  two.Upstreams = {Upstream("a", 1, "", false, 0), Upstream("b", 2, "", false, 0)};
  two.InitBalancer();
  EXPECT_FALSE(two.HasSingleUpstream);
  EXPECT_EQ(seen.size(), 2u);
  SetBalancerFactory(nullptr);
}

// Compile checks the pattern against the selector's rules. ip takes an address or a CIDR within
// the family width, and asn takes digits within 32 bits with an optional AS or as prefix. path and
// userAgent must be valid regexes, reputation must be numeric, and location and default accepted
// every pattern tried here.
TEST(RuleTest, CompileByselector) {
  struct {
    const char* selector;
    const char* pattern;
    bool ok;
  } cases[] = {
      {"ip", "10.0.0.0/8", true},   {"ip", "10.1.2.3", true},
      {"ip", "::1", true},          {"ip", "2001:db8::/32", true},
      {"ip", "10.0.0.0/33", false}, {"ip", "nonsense", false},
      {"asn", "AS13335", true},     {"asn", "as13335", true},
      {"asn", "As13335", false},    {"asn", "4294967296", false},
      {"asn", "AS", false},         {"path", "^/a(b|c)$", true},
      {"path", "(unclosed", false}, {"userAgent", "[z-a]", false},
      {"reputation", "150", true},  {"reputation", "x", false},
      {"location", "(((", true},    {"default", "", true},
      {"path", "", true},
  };
  for (const auto& c : cases) {
    Condition cond;
    cond.Selector = c.selector;
    cond.Pattern = c.pattern;
    EXPECT_EQ(cond.Compile().has_value(), c.ok) << c.selector << " " << c.pattern;
  }
  Condition rep;
  rep.Selector = "reputation";
  rep.Pattern = "150";
  ASSERT_TRUE(rep.Compile());
  // A reputation above 100 is clamped: 150 becomes 100.
  EXPECT_EQ(rep.reputation, 100);
  Condition ip;
  ip.Selector = "ip";
  ip.Pattern = "10.1.2.3";
  ASSERT_TRUE(ip.Compile());
  // An IPv4 address is held in the 16-byte form with bits counted on that scale, so a bare IPv4
  // address gets 128.
  EXPECT_TRUE(ip.network->ipv4);
  EXPECT_EQ(ip.network->bits, 128);
  auto net = ParseNetwork("192.168.1.77/24");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->address[15], 0);
  EXPECT_EQ(net->address[14], 1);
}

}  // namespace
}  // namespace quarrow::zone
