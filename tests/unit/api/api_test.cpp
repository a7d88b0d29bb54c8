/*
 * Tests the management API's building blocks: the router built from RouteTable, the IP allow-list
 * and bearer-token guards, small text helpers, the JSON writer and the OpenAPI document. Router
 * tests attach do-nothing handlers, so only the route chosen matters. Handler tests run each
 * coroutine to completion on a private io_context through RunSync and inspect what the
 * RecordingWriter captured. The allow-list and token are global, so the Guards fixture resets both
 * after each test.
 */
#include "api/api.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "api/handlers.h"
#include "api/respond.h"
#include "api/router.h"
#include "logger/logger.h"
#include "unit/api/support.h"
#include "unit/proxy/recording_writer.h"

namespace quarrow::api {
namespace {

using proxy::testing::RecordingWriter;
using testing::RunSync;
using Kind = Router::Decision::Kind;

// The API's route table with handlers that do nothing: what matters is which route answers.
Router tableRouter() {
  Router r;
  for (const auto& [method, pattern] : RouteTable()) {
    // Each handler returns immediately without writing anything.
    r.Handle(method, pattern,
             [](net::http::Request&, net::http::ResponseWriter&,
                const PathValues&) -> awaitable<void> { co_return; });
  }
  return r;
}

// Resolve takes the method, the decoded path, the raw path and the query. A {name} parameter
// matches one non-empty segment. "a%2Fb" still counts as one segment and yields the decoded value
// "a/b", while a literal "/a/b" has two segments and falls to "/". So segments are split on the
// raw path.
TEST(Router, MostSpecificPatternWinsAndGetAnswersHead) {
  Router r = tableRouter();
  struct Case {
    std::string method, raw_path, want_pattern, param, want_value;
  } cases[] = {
      {"GET", "/api/v1/zones", "/api/v1/zones", "", ""},
      {"PUT", "/api/v1/zones", "/api/v1/zones", "", ""},
      {"GET", "/api/v1/zones/shop", "/api/v1/zones/{name}", "name", "shop"},
      {"DELETE", "/api/v1/certificates/c1", "/api/v1/certificates/{id}", "id", "c1"},
      {"HEAD", "/api/v1/zones/shop", "/api/v1/zones/{name}", "name", "shop"},
      {"GET", "/api/v1/zones/a%2Fb", "/api/v1/zones/{name}", "name", "a/b"},
      {"GET", "/openapi.yaml", "/openapi.yaml", "", ""},
      // Unknown paths, including a parameter left empty, fall to the browser page.
      {"GET", "/", "/", "", ""},
      {"GET", "/no/such/page", "/", "", ""},
      {"GET", "/api/v1/zones/", "/", "", ""},
      {"HEAD", "/api/v1/zones/a/b", "/", "", ""},
  };
  for (const auto& c : cases) {
    auto path = net::http::PercentDecodePath(c.raw_path);
    ASSERT_TRUE(path);
    auto d = r.Resolve(c.method, *path, c.raw_path, "");
    ASSERT_EQ(d.kind, Kind::kServe) << c.method << " " << c.raw_path;
    EXPECT_EQ(d.route->pattern, c.want_pattern) << c.method << " " << c.raw_path;
    // HEAD is served by the GET route, so the matched route reports GET.
    EXPECT_EQ(d.route->method, c.method == "HEAD" ? "GET" : c.method);
    if (!c.param.empty()) {
      EXPECT_EQ(d.values.Get(c.param), c.want_value);
    }
  }
}

// When a pattern matches the path but not the method, the answer is 405. Allow lists that
// pattern's methods in sorted order, with HEAD added wherever GET exists. "/unknown" matches the
// catch-all "/", which offers only GET and HEAD.
TEST(Router, WrongMethodAnswers405WithTheMatchingPatternsMethods) {
  Router r = tableRouter();
  struct Case {
    std::string method, path, allow;
  } cases[] = {
      {"DELETE", "/api/v1/zones", "GET, HEAD, PUT"},
      {"POST", "/api/v1/zones/x", "DELETE, GET, HEAD, PUT"},
      {"POST", "/unknown", "GET, HEAD"},
      {"PUT", "/openapi.yaml", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    auto d = r.Resolve(c.method, c.path, c.path, "");
    ASSERT_EQ(d.kind, Kind::kMethodNotAllowed) << c.method << " " << c.path;
    EXPECT_EQ(d.allow, c.allow) << c.method << " " << c.path;
  }

  RecordingWriter w;
  net::http::Request req;
  req.method = "DELETE";
  req.target = req.path = req.raw_path = "/api/v1/zones";
  // Serve writes the 405 answer itself, as plain text with nosniff.
  RunSync(r.Serve(req, w));
  EXPECT_EQ(w.Status(), 405);
  EXPECT_EQ(w.SentHeader().Get("Allow"), "GET, HEAD, PUT");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Body(), "Method Not Allowed\n");
}

// Paths with doubled slashes, "." or ".." segments are redirected to their cleaned form. The query
// is re-attached after "?", a trailing slash is kept, "/.." stops at "/", and the space is
// re-encoded as %20.
TEST(Router, DirtyPathsRedirectToTheirCleanFormWithTheQuery) {
  Router r = tableRouter();
  struct Case {
    std::string path, query, location;
  } cases[] = {
      {"//api/v1/zones", "", "/api/v1/zones"},
      {"/api/v1/./zones", "persist=true", "/api/v1/zones?persist=true"},
      {"/api/v1/x/../zones/", "", "/api/v1/zones/"},
      {"/..", "", "/"},
      {"/a b/./c", "", "/a%20b/c"},
  };
  for (const auto& c : cases) {
    auto d = r.Resolve("PUT", c.path, c.path, c.query);
    ASSERT_EQ(d.kind, Kind::kRedirect) << c.path;
    EXPECT_EQ(d.location, c.location) << c.path;
  }
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("/a/b/"), "/a/b/");
  // A trailing ".." removes the last segment without leaving a trailing slash.
  EXPECT_EQ(CleanPath("/a/b/.."), "/a");
}

// The allow-list and the token are process-wide: each test installs its own and clears it.
class Guards : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)SetAllowedIPs({});
    SetToken("");
  }
};

TEST_F(Guards, AllowListMatchesNetworksSingleAddressesAndMappedForms) {
  EXPECT_TRUE(IsIPAllowed("203.0.113.9")) << "no list admits everyone";
  // The list is accepted even though some entries cannot be used. "not-an-ip", the /33 prefix and
  // the entry with a leading blank are each skipped, while the remaining networks and addresses
  // take effect.
  ASSERT_TRUE(SetAllowedIPs({"10.0.0.0/8", "192.0.2.7", "2001:db8::/32", "::ffff:198.51.100.1",
                             " 203.0.113.9", "not-an-ip", "10.0.0.0/33"}));
  struct Case {
    std::string address;
    bool allowed;
  } cases[] = {
      {"10.1.2.3", true},
      {"::ffff:10.1.2.3", true},  // mapped form of an address in an IPv4 network
      {"11.0.0.1", false},
      {"192.0.2.7", true},
      {"192.0.2.8", false},
      {"2001:db8:1::5", true},
      {"2001:db9::1", false},
      {"198.51.100.1", true},  // a single entry written mapped is the IPv4 address
      {"203.0.113.9", false},  // the entry with a blank was skipped
      {"garbage", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPAllowed(c.address), c.allowed) << c.address;

  ASSERT_TRUE(SetAllowedIPs({"nonsense", "1.2.3.4/99"}));
  EXPECT_TRUE(IsIPAllowed("203.0.113.9")) << "a list of only unparsable entries is empty";
}

// With no token configured, every token is refused, including the empty one. Once a token is set,
// only an exact match passes: a prefix, an extra trailing space or a change of case fails.
TEST_F(Guards, TokenMustMatchWholeAndNoneConfiguredAdmitsNobody) {
  EXPECT_FALSE(isTokenValid(""));
  EXPECT_FALSE(isTokenValid("anything"));
  SetToken("s3cret");
  EXPECT_TRUE(isTokenValid("s3cret"));
  for (std::string_view bad : {"", "s3cre", "s3cret ", "S3cret", "s3crex"}) {
    EXPECT_FALSE(isTokenValid(bad)) << bad;
  }
}

// A header of exactly "Bearer " (as a client that sends no trailing-blank trimming proxy would
// leave it) carries an empty token: refused as invalid, not as malformed. The guard's answer is
// plain text.
TEST_F(Guards, BearerWithNothingAfterIsAnInvalidToken) {
  SetToken("s3cret");
  // mkstemp fills in the X's in place and opens the file. Logger output is redirected to that file
  // so the block messages can be read back.
  char path[] = "/tmp/quarrow-api-guard-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  logger::detail::SetConsoleOutput(fd);
  struct Case {
    std::string authorization;
    int status;
  } cases[] = {{"Bearer ", 401}, {"Bearer", 401}, {"bearer s3cret", 401}, {"Bearer s3cret", 200}};
  net::http::Handler handler = Handler();
  std::vector<int> statuses;
  for (const auto& c : cases) {
    net::http::Request r;
    r.method = "GET";
    r.target = r.path = r.raw_path = "/api/v1/config/version";
    r.remote_addr = "192.0.2.1:5000";
    r.headers.Set("Authorization", c.authorization);
    RecordingWriter w;
    RunSync(handler(r, w));
    statuses.push_back(w.Status());
    if (w.Status() == 401) {
      EXPECT_EQ(w.Body(), "Unauthorized\n");
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Console output is restored before the descriptor is closed, so later log writes never target a
  // closed file.
  logger::detail::SetConsoleOutput(STDOUT_FILENO);
  ::close(fd);
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 200}));
  std::ifstream in(path);
  std::stringstream log;
  log << in.rdbuf();
  ::unlink(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  // Only the three refused requests log a line; the accepted one adds none.
  ASSERT_EQ(lines.size(), 3u) << log.str();
  EXPECT_NE(lines[0].find("API request blocked: invalid token"), std::string::npos);
  EXPECT_NE(lines[1].find("API request blocked: missing or malformed Authorization header"),
            std::string::npos);
  EXPECT_NE(lines[2].find("missing or malformed"), std::string::npos);
  // The logged address is the peer's host without its port.
  EXPECT_NE(lines[0].find("ip=192.0.2.1"), std::string::npos) << lines[0];
  EXPECT_EQ(log.str().find("s3cret"), std::string::npos) << "the token is never logged";
}

TEST(Status, UptimeText) {
  struct Case {
    int64_t seconds;
    std::string text;
  } cases[] = {{0, "0s"},        {59, "59s"},      {60, "1m0s"},      {61, "1m1s"},
               {3600, "1h0m0s"}, {3601, "1h0m1s"}, {90061, "25h1m1s"}};
  // Hours never roll into days (90061 gives 25h1m1s). Once a larger unit appears, the smaller
  // units are printed even when they are zero.
  for (const auto& c : cases) EXPECT_EQ(FormatUptime(c.seconds), c.text) << c.seconds;
  // BuildVersion yields "dev" in this test build.
  EXPECT_EQ(BuildVersion(), "dev");
}

TEST(ClientIP, HostPartOfThePeerAddress) {
  struct Case {
    std::string remote, want;
  } cases[] = {
      {"192.0.2.1:4711", "192.0.2.1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},  // no port: kept whole
      {"[::1]", "[::1]"},
      {"", ""},
  };
  // The port is removed, and brackets are stripped only when a port follows them. A bare IPv6
  // address, or "[::1]" with no port, is returned unchanged.
  for (const auto& c : cases) {
    net::http::Request r;
    r.remote_addr = c.remote;
    EXPECT_EQ(extractClientIP(r), c.want) << c.remote;
  }
}

TEST(WriteJSON, SortsMapKeysEscapesMarkupAndEndsWithNewline) {
  RecordingWriter w;
  RunSync(writeJSON(w, 201, nlohmann::json{{"zone", "<a&b>"}, {"count", 2}, {"message", "x"}}));
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), R"({"count":2,"message":"x","zone":"\u003ca\u0026b\u003e"})"
                      "\n");

  RecordingWriter ordered;
  nlohmann::ordered_json record;
  record["status"] = "healthy";
  record["certificates"] = 0;
  RunSync(writeJSON(ordered, 200, record));
  // ordered_json keeps insertion order, so "status" stays ahead of "certificates".
  EXPECT_EQ(ordered.Body(), "{\"status\":\"healthy\",\"certificates\":0}\n");

  RecordingWriter none;
  // Called without a value, writeJSON sends only the status and an empty body.
  RunSync(writeJSON(none, 204));
  EXPECT_EQ(none.Status(), 204);
  EXPECT_EQ(none.Body(), "");
}

TEST(Query, PersistOnlyForExactlyTrue) {
  struct Case {
    std::string query;
    bool persist;
  } cases[] = {
      {"persist=true", true},
      {"a=1&persist=true", true},
      {"persist=tru%65", true},
      {"persist=1", false},
      {"persist=TRUE", false},
      {"persist=true&persist=1", true},
      {"persist=1&persist=true", false},
      {"persist", false},
      {"", false},
      {"persist=true;x", false},
  };
  for (const auto& c : cases) {
    net::http::Request r;
    r.raw_query = c.query;
    // Only the first persist parameter counts ("persist=1&persist=true" is false). Its value is
    // percent-decoded and compared case-sensitively with "true", and ";" is not a separator, so
    // ";x" stays in the value.
    EXPECT_EQ(persistRequested(r), c.persist) << c.query;
  }
  EXPECT_EQ(intToString(-42), "-42");
  EXPECT_EQ(intToString(0), "0");
}

// Every route the server answers is described, with the base path "/api/v1" of the document's
// server for the API routes.
TEST(OpenAPI, DescribesEveryRoute) {
  YAML::Node doc = YAML::Load(std::string(OpenAPIDocument()));
  EXPECT_EQ(doc["openapi"].as<std::string>(), "3.0.3");
  EXPECT_EQ(doc["servers"][0]["url"].as<std::string>(), "http://{host}:{port}/api/v1");
  for (const auto& [method, pattern] : RouteTable()) {
    std::string path = pattern;
    // substr(7) drops "/api/v1" but keeps the following slash: "/api/v1/zones" becomes "/zones".
    if (path.starts_with("/api/v1/")) path = path.substr(7);
    std::string op = method;
    // The method is lower-cased because OpenAPI operation keys are lower case.
    std::transform(op.begin(), op.end(), op.begin(), ::tolower);
    EXPECT_TRUE(doc["paths"][path][op].IsMap()) << method << " " << pattern;
  }
  for (const char* schema :
       {"ErrorResponse", "MessageResponse", "BulkResponse", "StatusResponse", "ReloadResponse",
        "ConfigVersionResponse", "Upstream", "ZoneRequest", "ZoneResponse", "ZoneListResponse",
        "CertificateRequest", "CertificateResponse", "CertificateListResponse", "PurgeRequest"}) {
    EXPECT_TRUE(doc["components"]["schemas"][schema].IsMap()) << schema;
  }
}

}  // namespace
}  // namespace quarrow::api
