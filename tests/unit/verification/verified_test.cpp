// Verified clients and the verification cookie.
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "verification/crypto.h"
#include "verification/verification.h"

namespace quarrow::verification {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::DayStart;
using testing::FakeClock;

constexpr std::string_view kIP = "198.51.100.7";
constexpr std::string_view kUA = "Mozilla/5.0";

TEST(Verified, HashAndCookieMatchIndependentValues) {
  // Reference values computed outside this code (Python hashlib / hmac).
  EXPECT_EQ(GenerateHash(kIP, kUA),
            "b50bd2c6cb6361836ab3cf602ac003554d5e5e29e31943ffd2668df01e9a1e39");
  FakeClock clock(DayStart(20000, 3600));
  SetCookieSecret("k3y");
  EXPECT_EQ(GenerateVerificationCookie(kIP, kUA),
            "20000:717af3c42a522c68af56647e496010a540aa56cfc727805e2e11451de9680eef");
}

TEST(Verified, MarkLastsExactly600Seconds) {
  FakeClock clock(DayStart(20001));
  SetCookieSecret("k3y");
  EXPECT_FALSE(IsVerified(kIP, kUA));
  const std::string cookie = MarkVerified(kIP, kUA);
  EXPECT_EQ(cookie, GenerateVerificationCookie(kIP, kUA));
  const int64_t held = VerifiedClientCount();
  EXPECT_FALSE(IsVerified(kIP, "curl/8"));  // bound to the agent too
  FakeClock::Advance(seconds(600));
  EXPECT_TRUE(IsVerified(kIP, kUA));
  FakeClock::Advance(nanoseconds(1));
  EXPECT_FALSE(IsVerified(kIP, kUA));
  EXPECT_EQ(VerifiedClientCount(), held - 1);  // removed on the way
}

TEST(Verified, SweepRemovesOnlyExpiredMarks) {
  FakeClock clock(DayStart(20002));
  MarkVerified("203.0.113.1", kUA);
  FakeClock::Advance(seconds(300));
  MarkVerified("203.0.113.2", kUA);
  FakeClock::Advance(seconds(301));
  CleanupExpired();
  EXPECT_FALSE(IsVerified("203.0.113.1", kUA));
  EXPECT_TRUE(IsVerified("203.0.113.2", kUA));
}

TEST(Cookie, ValidOnTheDayOfIssueAndTheNextOnly) {
  SetCookieSecret("k3y");
  constexpr int64_t d = 20010;
  FakeClock clock(DayStart(d, 43200));
  const std::string cookie = GenerateVerificationCookie(kIP, kUA);
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point at;
    bool ok;
  } cases[] = {
      {"day d", DayStart(d, 86399), true},
      {"day d+1 first second", DayStart(d + 1), true},
      {"day d+1 last second", DayStart(d + 1, 86399), true},
      {"day d+2", DayStart(d + 2), false},
      {"day d-1 (from the future)", DayStart(d - 1, 86399), false},
  };
  for (const Case& c : cases) {
    FakeClock::Set(c.at);
    EXPECT_EQ(ValidateVerificationCookie(cookie, kIP, kUA), c.ok) << c.name;
  }
}

TEST(Cookie, RefusesOtherClientsAndMalformedValues) {
  SetCookieSecret("k3y");
  constexpr int64_t d = 20020;
  FakeClock clock(DayStart(d, 100));
  const std::string cookie = GenerateVerificationCookie(kIP, kUA);
  const std::string day = std::to_string(d);
  const std::string mac = cookie.substr(day.size() + 1);
  std::string upper = mac;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    std::string value, ip, ua;
    bool ok;
  } cases[] = {
      {cookie, std::string(kIP), std::string(kUA), true},
      {"0" + day + ":" + mac, std::string(kIP), std::string(kUA), true},  // same number
      {cookie, "198.51.100.8", std::string(kUA), false},
      {cookie, std::string(kIP), "Mozilla/5.1", false},
      {"", std::string(kIP), std::string(kUA), false},
      {day + mac, std::string(kIP), std::string(kUA), false},  // no colon
      {"x" + day + ":" + mac, std::string(kIP), std::string(kUA), false},
      {":" + mac, std::string(kIP), std::string(kUA), false},
      {day + ":" + mac.substr(1), std::string(kIP), std::string(kUA), false},  // one short
      {day + ":" + mac + "0", std::string(kIP), std::string(kUA), false},
      {day + ":" + mac + ":", std::string(kIP), std::string(kUA), false},
      {day + ":" + upper, std::string(kIP), std::string(kUA), false},
      {"99999999999999999999:" + mac, std::string(kIP), std::string(kUA), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateVerificationCookie(c.value, c.ip, c.ua), c.ok) << c.value << " " << c.ip;
  }
}

TEST(Cookie, EmptySecretIsReplacedByARandomOne) {
  constexpr int64_t d = 20030;
  FakeClock clock(DayStart(d));
  InitCookieSecret("");
  // What anyone could compute with an empty key must not pass.
  const std::string forged =
      std::to_string(d) + ":" + HmacSha256Hex("", std::string(kIP) + "|" + std::string(kUA) + "|" +
                                                      std::to_string(d));
  EXPECT_FALSE(ValidateVerificationCookie(forged, kIP, kUA));
  const std::string issued = GenerateVerificationCookie(kIP, kUA);
  EXPECT_TRUE(ValidateVerificationCookie(issued, kIP, kUA));
  InitCookieSecret("configured");
  EXPECT_FALSE(ValidateVerificationCookie(issued, kIP, kUA));
  SetCookieSecret("k3y");
}

}  // namespace
}  // namespace quarrow::verification
