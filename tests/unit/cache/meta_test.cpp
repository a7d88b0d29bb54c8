#include "cache/meta.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "logger/format.h"

namespace quarrow::cache {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Records carry local times: pin the zone for the duration of a test.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    reset();
  }
  ~LocalZone() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    reset();
  }

 private:
  static void reset() {
    ::tzset();
    logger::detail::InvalidateTimeCache();
  }
  std::string old_;
};

CacheMeta sample() {
  CacheMeta m;
  m.Key = "example.com/a?x=<1>";
  m.Header = {{"Content-Type", {"text/html"}}, {"Set-Cookie", {"a=1", "b=2"}}};
  m.StatusCode = 200;
  m.ExpiresAt = Time(seconds(1709294400) + nanoseconds(500000000));
  m.ETag = "\"abc\"";
  m.LastChecked = Time(seconds(1709294400) + nanoseconds(123));
  m.ContentLength = 1234;
  m.CachedAt = Time(seconds(1709294400));
  m.TTL = 600;
  return m;
}

TEST(CacheMetaJson, ExactLayoutInLocalTime) {
  LocalZone zone("CET-1");
  EXPECT_EQ(EncodeMeta(sample()), R"({
  "key": "example.com/a?x=<1>",
  "header": {
    "Content-Type": [
      "text/html"
    ],
    "Set-Cookie": [
      "a=1",
      "b=2"
    ]
  },
  "statusCode": 200,
  "expiresAt": "2024-03-01T13:00:00.5+01:00",
  "etag": "\"abc\"",
  "lastChecked": "2024-03-01T13:00:00.000000123+01:00",
  "contentLength": 1234,
  "cachedAt": "2024-03-01T13:00:00+01:00",
  "ttl": 600
})");
  LocalZone utc("UTC");
  CacheMeta empty;
  empty.CachedAt = Time(seconds(1709294400));
  std::string text = EncodeMeta(empty);
  EXPECT_NE(text.find("\"key\": \"\",\n  \"header\": {},\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"cachedAt\": \"2024-03-01T12:00:00Z\""), std::string::npos) << text;
}

TEST(CacheMetaJson, RoundTripAndLenientReading) {
  LocalZone zone("EST5EDT");
  CacheMeta m = sample();
  auto back = DecodeMeta(EncodeMeta(m));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Key, m.Key);
  EXPECT_EQ(back->Header, m.Header);
  EXPECT_EQ(back->StatusCode, 200);
  EXPECT_EQ(back->ExpiresAt, m.ExpiresAt);
  EXPECT_EQ(back->LastChecked, m.LastChecked);
  EXPECT_EQ(back->CachedAt, m.CachedAt);
  EXPECT_EQ(back->ETag, m.ETag);
  EXPECT_EQ(back->ContentLength, 1234);
  EXPECT_EQ(back->TTL, 600);

  // Keys in any case, unknown keys ignored, missing ones zero.
  auto loose = DecodeMeta(R"({"KEY": "k", "StatusCode": 301, "extra": [1],
                              "expiresat": "2024-03-01T12:00:00-05:30"})");
  ASSERT_TRUE(loose) << loose.error().Text();
  EXPECT_EQ(loose->Key, "k");
  EXPECT_EQ(loose->StatusCode, 301);
  EXPECT_EQ(loose->ExpiresAt, Time(seconds(1709294400 + 5 * 3600 + 1800)));
  EXPECT_EQ(loose->ContentLength, 0);
  EXPECT_TRUE(loose->Header.empty());

  for (const char* bad : {"", "{", "[]", R"({"statusCode": "200"})", R"({"ttl": 1.5})",
                          R"({"expiresAt": "yesterday"})", R"({"header": {"A": "b"}})"}) {
    EXPECT_FALSE(DecodeMeta(bad)) << bad;
  }
}

TEST(ParseRfc3339, Forms) {
  const Time base = Time(seconds(1709294400));
  struct Case {
    const char* text;
    std::optional<Time> want;
  } cases[] = {
      {"2024-03-01T12:00:00Z", base},
      {"2024-03-01t12:00:00z", base},
      {"2024-03-01T13:00:00+01:00", base},
      {"2024-03-01T12:00:00.25Z", base + std::chrono::milliseconds(250)},
      {"2024-03-01T12:00:00.123456789Z", base + nanoseconds(123456789)},
      {"2024-03-01T12:00:00", std::nullopt},
      {"2024-03-01 12:00:00Z", std::nullopt},
      {"2024-02-30T12:00:00Z", std::nullopt},
      {"2024-03-01T12:00:00.Z", std::nullopt},
      {"2024-03-01T12:00:00+0100", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRfc3339(c.text), c.want) << c.text;
  // Past the years a nanosecond clock holds: its ends, not a time wrapped round.
  EXPECT_EQ(ParseRfc3339("9999-12-31T23:59:59Z"), Time::max());
  EXPECT_EQ(ParseRfc3339("1013-01-01T00:00:00.5+01:00"), Time::min());
  auto far = DecodeMeta(R"({"key": "k", "expiresAt": "9999-12-31T23:59:59Z"})");
  ASSERT_TRUE(far);
  EXPECT_EQ(DecodeMeta(EncodeMeta(*far))->ExpiresAt, Time::max());
}

TEST(TtlSeconds, TruncatesAndNeverNegative) {
  const Time now = Time(seconds(1000));
  EXPECT_EQ(ttlSeconds(now, now + std::chrono::milliseconds(1999)), 1);
  EXPECT_EQ(ttlSeconds(now, now - seconds(30)), 0);
  EXPECT_EQ(ttlSeconds(now, now + seconds(600)), 600);
}

}  // namespace
}  // namespace quarrow::cache
