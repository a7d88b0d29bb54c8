// The "vfc" Set-Cookie line: attribute order, and the Domain attribute only for real host names.
#include <gtest/gtest.h>

#include "verification/cookie.h"

namespace quarrow::verification {
namespace {

TEST(VerificationCookie, DomainOnlyForDottedNamesWithALetter) {
  struct Case {
    std::string_view host;
    bool domain;
  } cases[] = {
      {"example.com", true},
      {"www.Example.COM", true},
      {"a-b.c0.example", true},
      {"123.example", true},
      {"localhost", false},        // single label: host-only
      {"intranet", false},
      {"192.0.2.10", false},       // IPv4: digits and dots only
      {"::1", false},              // IPv6 without brackets
      {"", false},
      {".example.com", false},     // empty labels
      {"example.com.", false},
      {"a..example", false},
      {"-a.example", false},       // hyphen at a label's edge
      {"a-.example", false},
      {"under_score.example", false},
      {"example.com; Domain=evil.example", false},  // never copied into the header
      {"ex ample.com", false},
      {std::string_view("a.example\r\nX: y"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isCookieDomain(c.host), c.domain) << c.host;
  }
  const std::string long_label(64, 'a');
  EXPECT_FALSE(isCookieDomain(long_label + ".example"));
  EXPECT_TRUE(isCookieDomain(long_label.substr(1) + ".example"));
}

TEST(VerificationCookie, AttributesInFixedOrder) {
  const std::string value = "20500:" + std::string(64, 'a');
  EXPECT_EQ(verificationCookieLine("shop.example.com", value),
            "vfc=" + value +
                "; Path=/; Domain=shop.example.com; Max-Age=86400; HttpOnly; Secure; SameSite=Lax");
  for (std::string_view host : {"localhost", "10.1.2.3"}) {
    EXPECT_EQ(verificationCookieLine(host, value),
              "vfc=" + value + "; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Lax")
        << host;
  }
  net::http::Headers header;
  setVerificationCookie(header, "a.example", "1:x");
  setVerificationCookie(header, "b", "2:y");
  ASSERT_EQ(header.Values("Set-Cookie").size(), 2u);  // added, never replacing another cookie
  EXPECT_EQ(header.Values("Set-Cookie")[1], verificationCookieLine("b", "2:y"));
}

}  // namespace
}  // namespace quarrow::verification
