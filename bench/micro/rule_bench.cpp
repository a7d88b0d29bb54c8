// Rule evaluation for a zone with 50 rules (requests per second on one core), and country
// lookups answered from the cache and from the database.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "geo/geo.h"
#include "net/http/request.h"
#include "rule/evaluate.h"
#include "rule/request_context.h"
#include "zone/zone.h"

namespace {

namespace fs = std::filesystem;
using quarrow::geo::Database;
using quarrow::rule::ParseAddress;
using quarrow::rule::RequestContext;
using quarrow::zone::Condition;
using quarrow::zone::ConditionGroup;
using quarrow::zone::Rule;
using quarrow::zone::Zone;

// A country database of 1024 /24 networks under 10.0.0.0/14, written once per run.
const std::string& countryDatabase() {
  // The lambda runs once per process. The directory name carries the pid, so runs at the same time
  // do not share a file.
  static const std::string path = [] {
    std::string dir =
        fs::temp_directory_path() / ("quarrow-rule-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string file = dir + "/country.mmdb";
    // QUARROW_SOURCE_DIR must expand to a string literal, which joins the literals around it. The
    // script takes the kind, the output file, then network=code pairs.
    std::string cmd = "perl " QUARROW_SOURCE_DIR "/tests/tools/write_mmdb.pl country " + file;
    const char* codes[] = {"DE", "FR", "US", "JP"};
    for (int i = 0; i < 1024; ++i) {
      cmd += " 10." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
             ".0/24=" + codes[i % 4];
    }
    // Without the database no geo benchmark can run, so a failing script ends the process.
    if (std::system(cmd.c_str()) != 0) std::abort();
    return file;
  }();
  return path;
}

Condition cond(std::string selector, std::string pattern, bool negate = false) {
  Condition c;
  c.Selector = std::move(selector);
  c.Pattern = std::move(pattern);
  c.Negate = negate;
  return c;
}

Rule makeRule(std::string type, std::string action, std::vector<Condition> conditions,
              std::string match = "") {
  Rule r;
  r.Type = std::move(type);
  r.Action = std::move(action);
  ConditionGroup g;
  g.Conditions = std::move(conditions);
  g.Match = std::move(match);
  r.ConditionGroups = {std::move(g)};
  // A pattern that fails to compile aborts the run, rather than letting a broken rule be measured.
  if (!r.Compile()) std::abort();
  return r;
}

// 50 rules of every kind, none of which matches the benchmark's request, so each evaluation walks
// its whole list: the worst case per request.
std::shared_ptr<Zone> fiftyRuleZone() {
  auto z = std::make_shared<Zone>();
  z->Zone = "bench";
  for (int i = 0; i < 10; ++i) {
    z->Rules.push_back(
        makeRule("access", "block", {cond("ip", "192.0." + std::to_string(i) + ".0/24")}));
    z->Rules.push_back(makeRule("access", "block",
                                {cond("path", "^/admin" + std::to_string(i) + "/"),
                                 cond("userAgent", "(?i)scanner" + std::to_string(i))},
                                "any"));
  }
  // 20 rules: IPv6 ranges the IPv4 client is outside of, locations "cn"/"ru" against the client's
  // "US", ASN patterns, and "/staticN/" paths.
  for (int i = 0; i < 5; ++i) {
    z->Rules.push_back(
        makeRule("access", "allow", {cond("ip", "2001:db8:" + std::to_string(i) + "::/48")}));
    z->Rules.push_back(makeRule("access", "block", {cond("location", i % 2 ? "cn" : "ru")}));
    z->Rules.push_back(
        makeRule("access", "verification", {cond("asn", "AS6450" + std::to_string(i))}));
    z->Rules.push_back(
        makeRule("cache", "cache", {cond("path", "^/static" + std::to_string(i) + "/")}));
  }
  for (int i = 0; i < 9; ++i) {
    Rule r =
        makeRule("bandwidth", "", {cond("path", "\\.(mp4|mkv)$"), cond("ip", "172.16.0.0/12")});
    r.BandwidthLimit = 100000 + i;
    z->Rules.push_back(std::move(r));
  }
  // The 50th rule: 20 + 20 + 9 + this one.
  z->Rules.push_back(makeRule("cache", "cache", {cond("default", "")}));
  // Runs once every rule is in place. The evaluation below reads the per-type lists this fills
  // (AccessAllowRules, BandwidthRules, CacheRules and the others), not `Rules`.
  z->IndexRules();
  return z;
}

void BM_RuleEvaluation50Rules(benchmark::State& state) {
  // geo::Init runs once per process; later runs of this benchmark reuse its result.
  static const bool loaded = [] {
    return static_cast<bool>(quarrow::geo::Init(countryDatabase()));
  }();
  // A skipped benchmark's timing loop does not iterate, so the setup below costs nothing measured.
  if (!loaded) state.SkipWithError("country database");
  auto zone = fiftyRuleZone();
  quarrow::net::http::Request request;
  request.path = "/products/list";
  request.headers.Set("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0");
  RequestContext ctx;
  ctx.Request = &request;
  ctx.SetClientIP("10.1.2.3");
  ctx.ZoneName = zone->Zone;
  for (auto _ : state) {
    int access = quarrow::rule::EvaluateAccessRulesIndexed(zone->AccessAllowRules,
                                                           zone->AccessBlockRules, ctx);
    int64_t bandwidth = quarrow::rule::EvaluateBandwidthRulesIndexed(zone->BandwidthRules, ctx);
    auto cache =
        quarrow::rule::EvaluateCacheRulesIndexed(zone->CacheRules, zone->DefaultCacheRules, ctx);
    benchmark::DoNotOptimize(access);
    benchmark::DoNotOptimize(bandwidth);
    benchmark::DoNotOptimize(cache);
  }
  state.SetItemsProcessed(state.iterations());
  // Reports the rule count so the per-request figure can be read against it (50 here).
  state.counters["rules"] = static_cast<double>(zone->Rules.size());
}
BENCHMARK(BM_RuleEvaluation50Rules);

void BM_CountryLookupHit(benchmark::State& state) {
  Database db(Database::Kind::kCountry);
  if (!db.Open(countryDatabase())) state.SkipWithError("country database");
  std::vector<quarrow::geo::Address> addresses;
  for (int i = 0; i < 64; ++i)
    addresses.push_back(ParseAddress("10.0." + std::to_string(i) + ".9"));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.Country(addresses[i++ % addresses.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountryLookupHit);

void BM_CountryLookupMiss(benchmark::State& state) {
  // Cycling through more addresses than the cache holds: every lookup searches the database.
  Database db(Database::Kind::kCountry);
  if (!db.Open(countryDatabase())) state.SkipWithError("country database");
  std::vector<quarrow::geo::Address> addresses;
  for (int i = 0; i < 4 * static_cast<int>(quarrow::geo::kLookupCacheSize); ++i) {
    addresses.push_back(ParseAddress("10." + std::to_string(i / 65536 % 4) + "." +
                                     std::to_string(i / 256 % 256) + "." +
                                     std::to_string(i % 256)));
  }
  size_t i = 0;
  // The search count is taken after setup, so the ratio covers only the timed lookups. A value
  // near 1 means nearly every lookup went to the database.
  const uint64_t before = db.Searches();
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.Country(addresses[i++ % addresses.size()]));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["searches_per_lookup"] =
      static_cast<double>(db.Searches() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CountryLookupMiss);

}  // namespace
