/*
 * Checks extractClientIP, extractHost and generateRequestID. The client IP comes from the remote
 * address alone, with the port and IPv6 brackets removed; forwarding headers play no part. The
 * host loses its port the same way and keeps its case. The request ID is the lowercase hex of the
 * current system-clock nanoseconds.
 */
#include "proxy/client_identity.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quarrow::proxy {
namespace {

TEST(ExtractClientIP, FromRemoteAddress) {
  struct Case {
    const char* remote;
    const char* want;
  } cases[] = {
      {"192.0.2.1:4711", "192.0.2.1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1", "[2001:db8:"},  // no "]": text before the last ":"
      {"192.0.2.1", "192.0.2.1"},
      {"unix", "unix"},
      {"", ""},
  };
  // Without a closing "]", the address is cut at its last ":", so "[2001:db8::1" becomes
  // "[2001:db8:".
  for (const auto& c : cases) EXPECT_EQ(extractClientIP(c.remote), c.want) << c.remote;
}

TEST(ExtractClientIP, IgnoresForwardingHeaders) {
  net::http::Request r;
  r.remote_addr = "198.51.100.7:5000";
  r.headers.Set("X-Forwarded-For", "203.0.113.9");
  r.headers.Set("X-Real-IP", "203.0.113.9");
  EXPECT_EQ(extractClientIP(r), "198.51.100.7");
}

TEST(ExtractHost, StripsThePort) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"", ""},
      {"example.com", "example.com"},
      {"example.com:8443", "example.com"},
      {"Example.COM:443", "Example.COM"},  // case kept
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1", "[2001:db8::1"},  // no "]": unchanged
      {"2001:db8::1", "2001:db8:"},      // bare literal: before its last colon
      {"host:", "host"},
  };
  // Unlike extractClientIP, an unclosed bracket leaves the host unchanged, while a bare IPv6
  // literal is still cut at its last colon.
  for (const auto& c : cases) EXPECT_EQ(extractHost(c.host), c.want) << c.host;
}

TEST(GenerateRequestID, LowerHexNanosecondsNow) {
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string id = generateRequestID();
  const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ASSERT_FALSE(id.empty());
  // A positive value printed in hex has no leading zero.
  EXPECT_NE(id[0], '0');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // The ID is parsed as unsigned, then cast so it can be compared with the signed nanosecond
  // counts taken just before and after it was made.
  const auto value = static_cast<int64_t>(std::stoull(id, nullptr, 16));
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
}

}  // namespace
}  // namespace quarrow::proxy
