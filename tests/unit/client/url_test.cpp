// Origin URLs as the transport reads them: the pool's key and the Host header come from here.
#include "net/client/url.h"

#include <gtest/gtest.h>

namespace quarrow::net::client {
namespace {

TEST(ParsedUrl, HostPortAndAuthority) {
  struct Case {
    const char* url;
    const char* host_port;
    const char* authority;
    const char* target;
  } cases[] = {
      {"http://example.com", "example.com:80", "example.com", "/"},
      {"https://example.com/a?b", "example.com:443", "example.com", "/a?b"},
      {"http://h:8080?q", "h:8080", "h:8080", "/?q"},
      {"https://[::1]:8443/x#frag", "[::1]:8443", "[::1]:8443", "/x"},
      {"http://[2001:db8::2]/", "[2001:db8::2]:80", "[2001:db8::2]", "/"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(u->HostPort(), c.host_port) << c.url;
    EXPECT_EQ(u->Authority(), c.authority) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  for (const char* bad : {"example.com/x", "ftp://h/", "http://:80/", "http://h:0/", "http://[::1/"}) {
    EXPECT_FALSE(ParseUrl(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quarrow::net::client
