/*
 * Checks that setDefaultHeaders and setCommonHeaders fill edge headers from the process-wide node
 * identity and Alt-Svc value. Both set Strict-Transport-Security, Edge-Node and Edge-Location;
 * only the default set adds Server and Alt-Svc. Edge-Node appears only for a non-empty name, and
 * Edge-Location only when both city and country are given, as "city, country". The tests reset the
 * shared identity and Alt-Svc afterwards because those values persist across tests.
 */
#include "proxy/edge_headers.h"

#include <gtest/gtest.h>

#include "proxy/identity.h"
#include "unit/proxy/recording_writer.h"

namespace quarrow::proxy {
namespace {

using testing::RecordingWriter;

struct IdentityCase {
  const char* name;
  const char* city;
  const char* country;
  bool want_node;
  bool want_location;
};

// Each row gives name, city and country plus whether Edge-Node and Edge-Location should appear.
const IdentityCase kIdentityCases[] = {
    {"edge-1", "Paris", "FR", true, true}, {"", "Paris", "FR", false, true},
    {"edge-1", "Paris", "", true, false},  // city without country
    {"edge-1", "", "FR", true, false},     {"", "", "", false, false},
};

TEST(EdgeHeaders, DefaultHeadersFollowTheNodeIdentity) {
  // AltSvcForPort("8443") should give h3=":8443"; ma=86400 for every row.
  SetAltSvc(AltSvcForPort("8443"));
  for (const auto& c : kIdentityCases) {
    SetNodeIdentity(c.name, FormatNodeLocation(c.city, c.country));
    RecordingWriter w;
    w.Header().Set("Server", "origin/1.0");  // replaced, not doubled
    setDefaultHeaders(w);
    const net::http::Headers& h = w.Header();
    SCOPED_TRACE(std::string(c.name) + "|" + c.city + "|" + c.country);
    ASSERT_EQ(h.Values("Server").size(), 1u);
    EXPECT_EQ(h.Get("Server"), "quarrow");
    EXPECT_EQ(h.Get("Alt-Svc"), "h3=\":8443\"; ma=86400");
    EXPECT_EQ(h.Get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains; preload");
    EXPECT_EQ(h.Has("Edge-Node"), c.want_node);
    if (c.want_node) {
      EXPECT_EQ(h.Get("Edge-Node"), c.name);
    }
    EXPECT_EQ(h.Has("Edge-Location"), c.want_location);
    if (c.want_location) {
      EXPECT_EQ(h.Get("Edge-Location"), std::string(c.city) + ", " + c.country);
    }
  }
  SetNodeIdentity("", "");
  SetAltSvc(std::string(kDefaultAltSvc));
}

TEST(EdgeHeaders, CommonHeadersSetNoServerNorAltSvc) {
  for (const auto& c : kIdentityCases) {
    SetNodeIdentity(c.name, FormatNodeLocation(c.city, c.country));
    RecordingWriter w;
    setCommonHeaders(w);
    // Headers are read from SentHeader, the copy taken when the status went out.
    w.WriteHeader(403);
    const net::http::Headers& h = w.SentHeader();
    EXPECT_FALSE(h.Has("Server"));
    EXPECT_FALSE(h.Has("Alt-Svc"));
    EXPECT_EQ(h.Get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains; preload");
    EXPECT_EQ(h.Has("Edge-Node"), c.want_node) << c.name;
    EXPECT_EQ(h.Has("Edge-Location"), c.want_location) << c.city << "|" << c.country;
  }
  SetNodeIdentity("", "");
}

// Depends on the default Alt-Svc for port 443 being in place, which the first test restores when
// it finishes.
TEST(EdgeHeaders, DefaultAltSvcBeforeStartUpSetsIt) {
  EXPECT_EQ(AltSvc(), "h3=\":443\"; ma=86400");
  net::http::Headers h;
  setDefaultHeaders(h);
  EXPECT_EQ(h.Get("Alt-Svc"), "h3=\":443\"; ma=86400");
}

// Names match case-insensitively and only exactly: "Edge" and "Edge-Nodes" do not match, and
// "Content-Range" has the same length as "Accept-Ranges" without being owned.
TEST(EdgeHeaders, EdgeOwnedNames) {
  for (const char* name :
       {"Server", "alt-svc", "EDGE-CACHE", "Edge-Node", "edge-location", "Accept-Ranges"}) {
    EXPECT_TRUE(isEdgeOwnedHeader(name)) << name;
  }
  for (const char* name :
       {"Content-Type", "Edge", "Edge-Nodes", "Strict-Transport-Security", "Cache-Control", "",
        "Content-Range" /* an owned name's length */}) {
    EXPECT_FALSE(isEdgeOwnedHeader(name)) << name;
  }
  EXPECT_FALSE(isEdgeOwnedHeader(std::string(70, 'x')));
}

}  // namespace
}  // namespace quarrow::proxy
