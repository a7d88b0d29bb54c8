// Country and ASN lookups on database files written here by the MaxMind Perl writer and
// cross-checked with mmdblookup; the rule selectors that use them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "geo/geo.h"
#include "rule/request_context.h"
#include "unit/rule/rule_fixtures.h"

namespace quarrow::geo {
namespace {

namespace fs = std::filesystem;
using rule::testing::cond;
using rule::testing::group;
using rule::testing::Req;
using rule::testing::rule;

// Runs a shell command and returns everything it wrote to stdout, or an empty string if popen
// fails. The exit status is not checked.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  pclose(p);
  return out;
}

// The Perl writer takes seconds to start and ctest runs every test in a process of its own, so a
// database is written once per content and reused: its name carries a hash of the command.
std::string writeDatabase(const std::string& kind, const std::vector<std::string>& entries) {
  std::string args = kind;
  for (const auto& e : entries) args += " " + e;
  const std::string script = QUARROW_SOURCE_DIR "/tests/tools/write_mmdb.pl";
  // One cache directory per user id.
  const fs::path dir = fs::temp_directory_path() / ("quarrow-geo-test-" + std::to_string(getuid()));
  fs::create_directories(dir);
  // The file name hashes the writer's arguments together with the script's modification time.
  // Changing either the entries or the script therefore produces a new file.
  const std::string path =
      (dir / (kind + "-" +
              std::to_string(std::hash<std::string>()(
                  args + std::to_string(fs::last_write_time(script).time_since_epoch().count()))) +
              ".mmdb"))
          .string();
  if (fs::exists(path)) return path;
  // The writer outputs to a name carrying this process id, then rename moves it into place. Other
  // test processes therefore see either no file or a complete one.
  const std::string tmp = path + "." + std::to_string(getpid());
  std::string cmd = "perl " + script + " " + kind + " " + tmp;
  for (const auto& e : entries) cmd += " " + e;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  fs::rename(tmp, path);
  return path;
}

// What mmdblookup finds at the data path: the text or number, empty when there is no record.
std::string mmdblookup(const std::string& file, const std::string& ip, const std::string& path) {
  // stderr is discarded, so a missing record gives output with no value line and an empty result.
  std::string out = run("mmdblookup --file " + file + " --ip " + ip + " " + path + " 2>/dev/null");
  std::smatch m;
  // Matches the first line holding either a quoted string tagged utf8_string (group 1) or a number
  // tagged uintN (group 2). multiline lets ^ match at every line start.
  static const std::regex value(R"re(^\s*(?:"([^"]*)" <utf8_string>|(\d+) <uint\d+>))re",
                                std::regex::multiline);
  if (!std::regex_search(out, m, value)) return "";
  return m[1].matched ? m[1].str() : m[2].str();
}

class GeoTest : public ::testing::Test {
 protected:
  // The suite writes its databases once and opens the country and ASN ones globally. other_ is
  // only offered later, to show that a second Init is ignored.
  static void SetUpTestSuite() {
    country_ = new std::string(
        writeDatabase("country", {"192.0.2.0/24=DE", "198.51.100.0/25=US", "2001:db8:1::/48=FR"}));
    asn_ = new std::string(writeDatabase(
        "asn", {"192.0.2.0/24=64500", "198.51.100.0/25=64501", "2001:db8:1::/48=4200000000"}));
    other_ = new std::string(writeDatabase("country", {"192.0.2.0/24=JP"}));
    ASSERT_TRUE(Init(country()));
    ASSERT_TRUE(InitASN(asn()));
  }
  static void TearDownTestSuite() {
    delete country_;
    delete asn_;
    delete other_;
  }
  static const std::string& country() { return *country_; }
  static const std::string& asn() { return *asn_; }
  static std::string *country_, *asn_, *other_;
};
std::string *GeoTest::country_, *GeoTest::asn_, *GeoTest::other_;

TEST_F(GeoTest, AgreesWithMmdblookup) {
  // One address in each network, one outside all of them, one inside 2001:db8::/32 but outside the
  // /48, and an IPv4-mapped IPv6 address that must resolve like plain IPv4.
  const char* addresses[] = {"192.0.2.5",     "198.51.100.1", "198.51.100.200",   "2001:db8:1::7",
                             "2001:db8:2::1", "203.0.113.9",  "::ffff:192.0.2.77"};
  for (const char* ip : addresses) {
    SCOPED_TRACE(ip);
    const std::string want_country = mmdblookup(country(), ip, "country iso_code");
    const std::string want_asn = mmdblookup(asn(), ip, "autonomous_system_number");
    EXPECT_EQ(LookupCountry(ip), want_country);
    EXPECT_EQ(LookupCountryIP(rule::ParseAddress(ip)), want_country);
    EXPECT_EQ(std::to_string(LookupASN(ip)), want_asn.empty() ? "0" : want_asn);
    // The parsed-address lookup must agree with the text lookup.
    EXPECT_EQ(LookupASNIP(rule::ParseAddress(ip)), LookupASN(ip));
  }
  // The cross-check is not vacuous.
  EXPECT_EQ(LookupCountry("192.0.2.5"), "DE");
  EXPECT_EQ(LookupCountry("2001:db8:1::7"), "FR");
  EXPECT_EQ(LookupASN("::ffff:192.0.2.77"), 64500u);
  EXPECT_EQ(LookupASN("2001:db8:1::7"), 4200000000u);
  EXPECT_EQ(LookupCountry("203.0.113.9"), "");
}

// The global databases and their caches persist across tests, so each test compares Searches()
// deltas.
TEST_F(GeoTest, AbsentAddressIsCachedAsEmpty) {
  const uint64_t country_before = CountryDatabase().Searches();
  EXPECT_EQ(LookupCountry("203.0.113.44"), "");
  EXPECT_EQ(CountryDatabase().Searches(), country_before + 1);
  // A miss is cached too: looking the address up again, as text or parsed, does not search.
  EXPECT_EQ(LookupCountry("203.0.113.44"), "");
  EXPECT_EQ(LookupCountryIP(rule::ParseAddress("203.0.113.44")), "");
  EXPECT_EQ(CountryDatabase().Searches(), country_before + 1);

  const uint64_t asn_before = ASNDatabase().Searches();
  EXPECT_EQ(LookupASN("2001:db8:9::1"), 0u);
  // The cache is keyed by the parsed address, so two spellings of one IPv6 address share an entry.
  EXPECT_EQ(LookupASN("2001:db8:9:0::1"), 0u);  // the same address, other spelling
  EXPECT_EQ(ASNDatabase().Searches(), asn_before + 1);
}

TEST_F(GeoTest, TextThatIsNotAnAddressNeverSearches) {
  const uint64_t country_before = CountryDatabase().Searches();
  const uint64_t asn_before = ASNDatabase().Searches();
  // A host name, a truncated IPv4 address, an address with a port and a bracketed IPv6 address all
  // fail to parse. Each returns the empty answer without searching.
  for (const char* text : {"", "example.com", "192.0.2", "192.0.2.5:443", "[2001:db8::1]"}) {
    EXPECT_EQ(LookupCountry(text), "") << text;
    EXPECT_EQ(LookupASN(text), 0u) << text;
  }
  EXPECT_EQ(LookupCountryIP(std::nullopt), "");
  EXPECT_EQ(LookupASNIP(std::nullopt), 0u);
  EXPECT_EQ(CountryDatabase().Searches(), country_before);
  EXPECT_EQ(ASNDatabase().Searches(), asn_before);
}

TEST_F(GeoTest, InitRunsOnce) {
  // A second Init with another file succeeds and keeps the first database.
  EXPECT_TRUE(Init(*other_));
  EXPECT_TRUE(InitASN("/nonexistent/missing.mmdb"));
  EXPECT_EQ(LookupCountry("192.0.2.200"), "DE");
  EXPECT_EQ(LookupASN("192.0.2.200"), 64500u);

  // A failed first open reports the error; a second open then does nothing.
  Database db(Database::Kind::kCountry);
  auto failed = db.Open("/nonexistent/missing.mmdb");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("missing.mmdb"), std::string::npos) << failed.error().Text();
  // Open reports success but loads nothing, so lookups answer empty and Searches stays 0.
  EXPECT_TRUE(db.Open(country()));
  EXPECT_FALSE(db.Loaded());
  EXPECT_EQ(db.Country(rule::ParseAddress("192.0.2.5")), "");
  EXPECT_EQ(db.Searches(), 0u);
}

// Databases that were never opened answer empty and 0, and count no searches.
TEST_F(GeoTest, NoDatabaseAnswersNothing) {
  Database country_db(Database::Kind::kCountry), asn_db(Database::Kind::kASN);
  EXPECT_EQ(country_db.Country(rule::ParseAddress("192.0.2.5")), "");
  EXPECT_EQ(asn_db.ASN(rule::ParseAddress("192.0.2.5")), 0u);
  EXPECT_EQ(country_db.Searches() + asn_db.Searches(), 0u);
}

TEST_F(GeoTest, CacheKeepsTheMostRecentAddresses) {
  Database db(Database::Kind::kCountry, /*cache_size=*/2);
  ASSERT_TRUE(db.Open(country()));
  auto look = [&](const char* ip) { return db.Country(rule::ParseAddress(ip)); };
  EXPECT_EQ(look("192.0.2.1"), "DE");
  EXPECT_EQ(look("198.51.100.1"), "US");
  EXPECT_EQ(look("192.0.2.1"), "DE");      // hit: 192.0.2.1 is now the most recent
  EXPECT_EQ(look("2001:db8:1::1"), "FR");  // evicts 198.51.100.1
  EXPECT_EQ(db.Searches(), 3u);
  EXPECT_EQ(look("192.0.2.1"), "DE");
  EXPECT_EQ(db.Searches(), 3u);
  EXPECT_EQ(look("198.51.100.1"), "US");
  EXPECT_EQ(db.Searches(), 4u);
}

// Country codes match in any letter case, and ASNs accept an optional AS or as prefix. A third
// cond argument of true inverts the result, so an inverted condition holds for an address with no
// record.
TEST_F(GeoTest, LocationAndASNConditions) {
  struct Case {
    zone::Condition condition;
    const char* ip;
    bool match;
  } cases[] = {
      {cond("location", "de"), "192.0.2.5", true},
      {cond("location", "DE"), "::ffff:192.0.2.5", true},
      {cond("location", "de", true), "192.0.2.5", false},
      {cond("location", "de"), "198.51.100.3", false},
      {cond("location", "fr"), "2001:db8:1::3", true},
      {cond("location", "de"), "203.0.113.1", false},  // no record
      {cond("location", ""), "192.0.2.5", false},
      {cond("asn", "AS64500"), "192.0.2.5", true},
      {cond("asn", "64501"), "198.51.100.3", true},
      {cond("asn", "as4200000000"), "2001:db8:1::3", true},
      {cond("asn", "AS64500"), "198.51.100.3", false},
      {cond("asn", "AS0"), "203.0.113.1", false},  // no record gives 0, which never matches
      {cond("asn", "AS64500", true), "203.0.113.1", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.condition.Selector + " " + c.condition.Pattern + " " + c.ip);
    // Each condition becomes the only group of its own rule and is matched against a request from
    // that IP.
    EXPECT_EQ(rule({group({c.condition})}).MatchRequest(Req(c.ip).ctx), c.match);
  }
}

// Evaluation stops once the result is settled. An ip condition that decides the group, or a first
// group that decides an any-rule, leaves the geo conditions unsearched.
TEST_F(GeoTest, MatchingStopsBeforeLookupsItDoesNotNeed) {
  const zone::Rule any = rule({group({cond("ip", "10.0.0.0/8"), cond("location", "de")}, "any")});
  const zone::Rule all = rule({group({cond("ip", "172.16.0.0/12"), cond("asn", "AS64500")})});
  const zone::Rule groups_any =
      rule({group({cond("reputation", "100")}), group({cond("location", "de")})}, "any");
  const uint64_t country_before = CountryDatabase().Searches();
  const uint64_t asn_before = ASNDatabase().Searches();
  EXPECT_TRUE(any.MatchRequest(Req("10.7.7.7").ctx));
  EXPECT_FALSE(all.MatchRequest(Req("10.7.7.8").ctx));
  EXPECT_TRUE(groups_any.MatchRequest(Req("10.7.7.9").ctx));
  EXPECT_EQ(CountryDatabase().Searches(), country_before);
  EXPECT_EQ(ASNDatabase().Searches(), asn_before);
  // The lookup does run when the outcome depends on it.
  EXPECT_FALSE(any.MatchRequest(Req("11.7.7.7").ctx));
  EXPECT_EQ(CountryDatabase().Searches(), country_before + 1);
}

}  // namespace
}  // namespace quarrow::geo
