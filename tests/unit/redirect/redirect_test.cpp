/*
 * Checks that RedirectTarget builds an https URL from a Host value, a port and a request target.
 * Any port already on the host is replaced, a bracketed IPv6 host keeps one pair of brackets, and
 * empty or mixed-case hosts pass through as given.
 */
#include "redirect/redirect.h"

#include <gtest/gtest.h>

namespace quarrow::redirect {
namespace {

TEST(RedirectTarget, BuildsTheHttpsUrlFromHostAndTarget) {
  struct Case {
    std::string host, port, target, want;
  } cases[] = {
      {"h:80", "443", "/a/b?x=1", "https://h:443/a/b?x=1"},
      {"h", "8443", "/", "https://h:8443/"},
      {"[::1]:80", "8443", "/p", "https://[::1]:8443/p"},
      {"[2001:db8::1]", "8443", "/p", "https://[2001:db8::1]:8443/p"},  // no port: brackets once
      {"", "8443", "/x", "https://:8443/x"},
      {"Example.COM:8080", "443", "/?q", "https://Example.COM:443/?q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedirectTarget(c.host, c.port, c.target), c.want) << c.host;
  }
}

}  // namespace
}  // namespace quarrow::redirect
