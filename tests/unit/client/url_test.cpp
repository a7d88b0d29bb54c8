// Origin URLs as the transport reads them: the pool's key and the Host header come from here.
#include "net/client/url.h"

#include <gtest/gtest.h>

namespace quarrow::net::client {
namespace {

struct Case {
  const char* url;
  const char* scheme;
  const char* host_port;
  const char* authority;
  const char* target;
};

void expectParsed(const Case& c) {
  auto u = ParseUrl(c.url);
  ASSERT_TRUE(u.has_value()) << c.url;
  EXPECT_EQ(u->scheme, c.scheme) << c.url;
  EXPECT_EQ(u->HostPort(), c.host_port) << c.url;
  EXPECT_EQ(u->Authority(), c.authority) << c.url;
  EXPECT_EQ(u->target, c.target) << c.url;
}

TEST(ParsedUrl, HostPortAndAuthority) {
  const Case cases[] = {
      {"http://example.com", "http", "example.com:80", "example.com", "/"},
      {"https://example.com/a?b", "https", "example.com:443", "example.com", "/a?b"},
      {"http://h:8080?q", "http", "h:8080", "h:8080", "/?q"},
      {"https://[::1]:8443/x#frag", "https", "[::1]:8443", "[::1]:8443", "/x"},
      {"http://[2001:db8::2]/", "http", "[2001:db8::2]:80", "[2001:db8::2]", "/"},
  };
  for (const auto& c : cases) expectParsed(c);
  for (const char* bad : {"example.com/x", "ftp://h/", "http://:80/", "http://h:0/", "http://[::1/"}) {
    EXPECT_FALSE(ParseUrl(bad).has_value()) << bad;
  }
}

// The parser keeps the origin part of the last URL: what follows must not leak from one URL into
// the next, whether the origin repeats, changes, or differs only in its port or scheme.
TEST(ParsedUrl, ARepeatedOriginTakesEachURLsOwnTarget) {
  const Case sequence[] = {
      {"http://h:8080/a?x=1", "http", "h:8080", "h:8080", "/a?x=1"},
      {"http://h:8080?q", "http", "h:8080", "h:8080", "/?q"},
      {"http://h:8080", "http", "h:8080", "h:8080", "/"},
      {"http://h:8080#f", "http", "h:8080", "h:8080", "/"},
      {"http://h:8081/b", "http", "h:8081", "h:8081", "/b"},
      {"https://h:8081/b", "https", "h:8081", "h:8081", "/b"},
      {"http://h/c", "http", "h:80", "h", "/c"},
      {"http://u@h:8080/d", "http", "h:8080", "h:8080", "/d"},
      {"http://h:8080/e", "http", "h:8080", "h:8080", "/e"},
  };
  for (const auto& c : sequence) expectParsed(c);
  // A refused URL after a kept origin is refused with its own text.
  ASSERT_TRUE(ParseUrl("http://h:8080/").has_value());
  auto bad = ParseUrl("http://h:0/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("http://h:0/"), std::string::npos);
}

}  // namespace
}  // namespace quarrow::net::client
