/*
 * Checks the JSON reading and writing of zone files, certificate files and API records through
 * paired encode and decode calls. fullZone builds a zone with every optional field set, and
 * kFullZoneText holds its exact expected encoding. One test writes that zone and compares the
 * text, and another reads the text, checks the values and writes it again byte for byte. Further
 * tests fix which fields are left out when empty, how reading treats key case, unknown members,
 * nulls and repeated keys, and which wrong types or malformed texts must fail. They also check
 * that a list missing from the file is told apart from an empty one when written back.
 */
#include "zone/records.h"

#include <string>

#include <gtest/gtest.h>

namespace quarrow::zone {
namespace {

// Every field gets a non-default value so that each optional member shows up in the encoding. The
// zone name and one condition pattern carry <, & and > to exercise escaping.
std::shared_ptr<Zone> fullZone() {
  auto z = std::make_shared<Zone>();
  z->Zone = "shop<&>";
  z->Domains = {"shop.example", "*.shop.example"};
  // The first upstream has an empty scheme and zero weight, and kFullZoneText leaves both keys out
  // for it. The second sets them, and they appear.
  z->Upstreams = {Upstream("origin.internal", 443, "", false, 0),
                  Upstream("10.0.0.2", 8080, "http", true, 5)};
  Rule block;
  block.Type = "access";
  block.Action = "block";
  ConditionGroup g;
  g.Match = "any";
  g.Negate = true;
  Condition c1;
  c1.Selector = "path";
  c1.Pattern = "^/admin<x>&";
  c1.Negate = true;
  Condition c2;
  c2.Selector = "default";
  g.Conditions = {c1, c2};
  block.ConditionGroups = {g};
  block.ConditionGroupMatch = "any";
  // No action is set on this rule, yet the expected text still writes "action": "" for it. Its
  // other unset limits are left out.
  Rule limit;
  limit.Type = "ratelimit";
  limit.RateLimit = 100;
  Rule cache;
  cache.Type = "cache";
  cache.Action = "cache";
  cache.CacheTTL = 60;
  cache.QueryMode = "sort";
  cache.BandwidthLimit = 7;
  // A group with no conditions is kept and written as an empty conditions list, not dropped.
  ConditionGroup empty;
  cache.ConditionGroups = {empty};
  z->Rules = {block, limit, cache};
  auto acme = std::make_shared<ZoneACME>();
  // Enabled is an optional set explicitly to false, and false is written. EmptyOptionalsAreLeftOut
  // shows it omitted when unset, so presence rather than value decides output.
  acme->Enabled = false;
  acme->ExcludeDomains = {"*.shop.example"};
  z->ACME = acme;
  return z;
}

constexpr const char* kFullZoneText = R"({
  "zone": "shop\u003c\u0026\u003e",
  "domains": [
    "shop.example",
    "*.shop.example"
  ],
  "upstreams": [
    {
      "server": "origin.internal",
      "port": 443,
      "insecure": false
    },
    {
      "server": "10.0.0.2",
      "port": 8080,
      "scheme": "http",
      "insecure": true,
      "weight": 5
    }
  ],
  "rules": [
    {
      "type": "access",
      "action": "block",
      "conditionGroups": [
        {
          "match": "any",
          "negate": true,
          "conditions": [
            {
              "selector": "path",
              "pattern": "^/admin\u003cx\u003e\u0026",
              "negate": true
            },
            {
              "selector": "default"
            }
          ]
        }
      ],
      "conditionGroupMatch": "any"
    },
    {
      "type": "ratelimit",
      "action": "",
      "ratelimit": 100
    },
    {
      "type": "cache",
      "action": "cache",
      "conditionGroups": [
        {
          "conditions": []
        }
      ],
      "bandwidthLimit": 7,
      "cacheTTL": 60,
      "queryMode": "sort"
    }
  ],
  "acme": {
    "enabled": false,
    "excludeDomains": [
      "*.shop.example"
    ]
  }
})";

// Compares the whole text, so any change in indentation, key order or escaping fails here.
TEST(RecordsTest, ZoneFileIsWrittenExactly) {
  EXPECT_EQ(EncodeZoneFile(*fullZone()), kFullZoneText);
}

// Reading the escaped text restores the raw characters. Encoding the result again reproduces the
// same text, so this zone survives a full round trip.
TEST(RecordsTest, ZoneFileReadsBackToTheSameZone) {
  auto z = DecodeZoneFile(kFullZoneText);
  ASSERT_TRUE(z) << z.error().Text();
  EXPECT_EQ((*z)->Zone, "shop<&>");
  EXPECT_EQ((*z)->Rules[0].ConditionGroups[0].Conditions[0].Pattern, "^/admin<x>&");
  ASSERT_TRUE((*z)->ACME);
  EXPECT_EQ((*z)->ACME->Enabled, std::optional<bool>(false));
  EXPECT_EQ(EncodeZoneFile(**z), kFullZoneText);
}

// A zone built in code writes its unset Domains as [] and leaves rules out entirely. A decoded
// zone writes its missing lists back as null instead (see AbsentListsAreWrittenBackAsNull).
TEST(RecordsTest, EmptyOptionalsAreLeftOut) {
  Zone z;
  z.Zone = "bare";
  z.Upstreams = {Upstream("o", 80, "", false, 0)};
  z.ACME = std::make_shared<ZoneACME>();
  EXPECT_EQ(EncodeZoneFile(z), R"({
  "zone": "bare",
  "domains": [],
  "upstreams": [
    {
      "server": "o",
      "port": 80,
      "insecure": false
    }
  ],
  "acme": {}
})");
}

// Keys match in any case, unknown members of any depth are skipped, and null members read as
// unset. A null element in upstreams is still kept as an entry, which is why two upstreams come
// back.
TEST(RecordsTest, ReadingIsCaseInsensitiveAndLenient) {
  auto z = DecodeZoneFile(R"({
    "ZONE": "a", "Domains": ["x.com"], "unknown": {"deep": [1, 2]},
    "upstreams": [{"SERVER": "o", "Port": 8080, "Scheme": null}, null],
    "rules": [{"Type": "access", "action": "block", "conditions": [{"selector": "ip"}],
               "conditionGroups": null, "RATELIMIT": 3}],
    "acme": {"ENABLED": true}
  })");
  ASSERT_TRUE(z) << z.error().Text();
  EXPECT_EQ((*z)->Zone, "a");
  EXPECT_EQ((*z)->Domains, std::vector<std::string>{"x.com"});
  ASSERT_EQ((*z)->Upstreams.size(), 2u);
  EXPECT_EQ((*z)->Upstreams[0].Port, 8080);
  EXPECT_EQ((*z)->Upstreams[0].URL(), "https://o:8080");  // no scheme means https
  EXPECT_TRUE((*z)->Rules[0].ConditionGroups.empty());    // "conditions" on a rule is ignored
  EXPECT_EQ((*z)->Rules[0].RateLimit, 3);
  EXPECT_EQ((*z)->ACME->Enabled, std::optional<bool>(true));

  // When a key appears twice, spelled in any case, the later value wins.
  auto last = DecodeZoneFile(R"({"zone": "first", "Zone": "second"})");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->Zone, "second");

  // Absent, null and empty domains all read as an empty list. An absent acme member leaves ACME
  // null.
  for (const char* text : {R"({"zone": "n"})", R"({"zone": "n", "domains": null})",
                           R"({"zone": "n", "domains": []})"}) {
    auto e = DecodeZoneFile(text);
    ASSERT_TRUE(e) << text;
    EXPECT_TRUE((*e)->Domains.empty()) << text;
    EXPECT_FALSE((*e)->ACME) << text;
  }
}

// Each case must fail. They cover a wrong JSON type per field, a port given as a string, as a
// fraction or above the integer range, and a list given as an object. They also cover a non-object
// top level, trailing text, truncated text and empty input.
TEST(RecordsTest, WrongTypesAndBadTextFail) {
  const char* cases[] = {
      R"({"zone": 5})",
      R"({"domains": "x.com"})",
      R"({"domains": [1]})",
      R"({"upstreams": [{"port": "443"}]})",
      R"({"upstreams": [{"port": 1.5}]})",
      R"({"upstreams": [{"port": 18446744073709551615}]})",
      R"({"upstreams": [{"insecure": "yes"}]})",
      R"({"upstreams": {"server": "o"}})",
      R"({"rules": [{"conditionGroups": [{"negate": 1}]}]})",
      R"({"acme": {"enabled": "true"}})",
      R"({"acme": []})",
      R"([])",
      R"({"zone": "a"} trailing)",
      R"({"zone": )",
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(DecodeZoneFile(text)) << text;
  // A top-level array already fails, so this mainly checks that reading 20000 nested levels
  // returns a failure at all rather than crashing.
  EXPECT_FALSE(DecodeZoneFile(std::string(20000, '[') + std::string(20000, ']')));
}

TEST(RecordsTest, AbsentListsAreWrittenBackAsNull) {
  // Missing and null read as empty lists and are written back as null; [] stays [].
  struct Case {
    const char* name;
    std::string domains;  // the "domains" member as written in the file, or "" for none
    const char* written;
  } cases[] = {
      {"missing", "", "\"domains\": null"},
      {"null", "\"domains\": null,", "\"domains\": null"},
      {"empty", "\"domains\": [],", "\"domains\": []"},
  };
  for (const auto& c : cases) {
    // The rule's group has no conditions member, so its conditions start absent too and are
    // expected back as null. The same holds for upstreams, which this file never names.
    auto z = DecodeZoneFile("{\"zone\": \"z\", " + c.domains +
                            " \"rules\": [{\"type\": \"access\", \"action\": \"block\", "
                            "\"conditionGroups\": [{\"match\": \"any\"}]}]}");
    ASSERT_TRUE(z) << c.name << ": " << z.error().Text();
    EXPECT_TRUE((*z)->Domains.empty()) << c.name;
    const std::string text = EncodeZoneFile(**z);
    EXPECT_NE(text.find(c.written), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find("\"upstreams\": null"), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find("\"conditions\": null"), std::string::npos) << c.name << ": " << text;

    // Certificate files keep the same absent, null and empty distinction for their domains.
    auto cert = DecodeCertificateFile("{" + c.domains + " \"certificate\": \"c\"}");
    ASSERT_TRUE(cert) << c.name;
    EXPECT_NE(EncodeCertificateFile(*cert).find(c.written), std::string::npos) << c.name;
  }
}

// Certificate files use the same indentation and escaping as zone files. Reading ignores key case
// and unknown members such as acme, and a non-string certificate fails.
TEST(RecordsTest, CertificateFile) {
  CertificateFile f{{"a.com", "*.a.com"}, "CERT<>", "KEY&"};
  std::string text = EncodeCertificateFile(f);
  EXPECT_EQ(text, R"({
  "domains": [
    "a.com",
    "*.a.com"
  ],
  "certificate": "CERT\u003c\u003e",
  "privateKey": "KEY\u0026"
})");
  auto back = DecodeCertificateFile(R"({"Domains": ["a.com"], "CERTIFICATE": "c",
                                         "privatekey": "k", "acme": {"orderURL": "x"}})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Domains, std::vector<std::string>{"a.com"});
  EXPECT_EQ(back->Certificate, "c");
  EXPECT_EQ(back->PrivateKey, "k");
  EXPECT_FALSE(DecodeCertificateFile(R"({"certificate": ["c"]})"));
}

TEST(RecordsTest, APIRecords) {
  // Unlike DecodeZoneFile, this accepts trailing text after the object. It keeps rules as compact
  // raw JSON text rather than parsed Rule records.
  auto req = DecodeZoneRequest(R"({"zone": "z", "domains": ["z.com"],
      "upstreams": [{"server": "o", "port": 443}],
      "rules": [{"type": "cache", "action": "cache"}]} and then anything)");
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->Rules, R"([{"type":"cache","action":"cache"}])");
  // Encoding re-indents the raw rules text. Upstreams without insecure or weight leave those keys
  // out here, whereas the zone file above wrote "insecure": false.
  EXPECT_EQ(EncodeZoneRequest(*req), R"({
  "zone": "z",
  "domains": [
    "z.com"
  ],
  "upstreams": [
    {
      "server": "o",
      "port": 443
    }
  ],
  "rules": [
    {
      "type": "cache",
      "action": "cache"
    }
  ]
})");
  // A request without a rules member gives an empty Rules string.
  auto no_rules = DecodeZoneRequest(R"({"zone": "z"})");
  ASSERT_TRUE(no_rules);
  EXPECT_TRUE(no_rules->Rules.empty());

  Zone z;
  z.Zone = "z";
  z.Domains = {"z.com"};
  z.Upstreams = {Upstream("o", 443, "", false, 0), Upstream("p", 80, "http", true, 2)};
  // One rule is present, yet the list response has no rules key, so each listed zone carries only
  // name, domains and upstreams.
  z.Rules.resize(1);
  auto zp = std::make_shared<const Zone>(std::move(z));
  EXPECT_EQ(EncodeZoneListResponse({zp}), R"({
  "zones": [
    {
      "zone": "z",
      "domains": [
        "z.com"
      ],
      "upstreams": [
        {
          "server": "o",
          "port": 443
        },
        {
          "server": "p",
          "port": 80,
          "scheme": "http",
          "insecure": true,
          "weight": 2
        }
      ]
    }
  ]
})");

  // Each listed certificate shows only its id and domains.
  EXPECT_EQ(EncodeCertificateListResponse({{"c", {"c.com"}}}), R"({
  "certificates": [
    {
      "id": "c",
      "domains": [
        "c.com"
      ]
    }
  ]
})");
  // The id key is read case-insensitively too.
  auto certs = DecodeCertificateRequests(
      R"([{"ID": "a", "domains": ["a.com"], "certificate": "C", "privateKey": "K"}])");
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 1u);
  EXPECT_EQ((*certs)[0].ID, "a");
  EXPECT_EQ((*certs)[0].PrivateKey, "K");
  EXPECT_FALSE(DecodeCertificateRequests(R"({"id": "a"})"));  // an object where a list belongs
  // A single zone object is likewise refused where a list of requests is expected.
  EXPECT_FALSE(DecodeZoneRequests(R"({"zone": "a"})"));
}

// A null element is kept as a rule and a top-level null reads as success, but a single rule object
// is refused.
TEST(RecordsTest, DecodeRules) {
  auto rules = DecodeRules(R"([{"type": "access", "action": "allow"}, null])");
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->size(), 2u);
  EXPECT_TRUE(DecodeRules("null"));
  EXPECT_FALSE(DecodeRules(R"({"type": "access"})"));
}

}  // namespace
}  // namespace quarrow::zone
