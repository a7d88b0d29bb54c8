/*
 * Checks how response headers become an expiry time, evaluated at the fixed instant kNow so that
 * every expected value is an offset from it. The cases show the rules: max-age counts and is
 * capped at 604800 seconds (7 days), no-cache or no-store decides "now", and Expires is capped the
 * same way. Input that decides nothing falls through to the 600-second default. The same file
 * checks the three HTTP date forms that ParseHttpDate accepts, the statuses the cache admits, and
 * that a rule TTL written by CacheControlForTTL is read back under the same cap.
 */
#include "cache/expiry.h"

#include <gtest/gtest.h>

#include "net/http/headers.h"

namespace quarrow::cache {
namespace {

using std::chrono::days;
using std::chrono::seconds;

// 2024-03-01T12:00:00Z
const Time kNow = Time(seconds(1709294400));

// Add, not Set, keeps a repeated header name as separate values, which the
// first-Cache-Control-value case below relies on.
Time parse(std::initializer_list<std::pair<const char*, const char*>> fields) {
  net::http::Headers h;
  for (auto [name, value] : fields) h.Add(name, value);
  return parseCacheExpiry(h, kNow);
}

TEST(ParseCacheExpiry, CacheControlDirectives) {
  struct Case {
    const char* cache_control;
    Time want;
  } cases[] = {
      {"max-age=60", kNow + seconds(60)},
      {"public, max-age=3600, must-revalidate", kNow + seconds(3600)},
      {"max-age=31536000", kNow + seconds(604800)},
      {"max-age=604800", kNow + seconds(604800)},
      {"max-age=abc, max-age=60", kNow + seconds(60)},
      {"max-age=-5", kNow - seconds(5)},
      {"max-age=+30", kNow + seconds(30)},
      {"  max-age=10  ", kNow + seconds(10)},
      {"no-cache, max-age=60", kNow},
      {"max-age=60, no-store", kNow + seconds(60)},
      {"no-store", kNow},
      // Names in other cases and other directives decide nothing: the default applies.
      {"Max-Age=60", kNow + seconds(600)},
      {"private", kNow + seconds(600)},
      {"s-maxage=60", kNow + seconds(600)},
      {"max-age=99999999999999999999", kNow + seconds(600)},
      // A hostile value cannot overflow the clock.
      {"max-age=-9223372036854775808", kNow - seconds(int64_t{100} * 365 * 86400)},
  };
  // Streaming the header text into the failure message makes each failing case name itself.
  for (const Case& c : cases) {
    EXPECT_EQ(parse({{"Cache-Control", c.cache_control}}), c.want) << c.cache_control;
  }
}

TEST(ParseCacheExpiry, ExpiresAndDefault) {
  struct Case {
    const char* expires;
    Time want;
  } cases[] = {
      {"Fri, 01 Mar 2024 12:30:00 GMT", kNow + seconds(1800)},
      {"Thu, 01 Feb 2024 00:00:00 GMT", Time(seconds(1706745600))},  // past: stale at once
      {"Sun, 31 Mar 2024 12:00:00 GMT", kNow + days(7)},             // 30 days ahead
      {"Friday, 01-Mar-24 13:00:00 GMT", kNow + seconds(3600)},
      {"Fri Mar  1 14:00:00 2024", kNow + seconds(7200)},
      {"Fri Mar 1 14:00:00 2024", kNow + seconds(7200)},
      {"tomorrow", kNow + seconds(600)},
      {"0", kNow + seconds(600)},
      {"Fri, 01 Mar 2024 12:30:00 UTC", kNow + seconds(600)},
      {"Fri, 31 Feb 2024 12:30:00 GMT", kNow + seconds(600)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse({{"Expires", c.expires}}), c.want) << c.expires;

  // With no headers at all, the 600-second default is all that is left.
  EXPECT_EQ(parse({}), kNow + seconds(600));
  // Only the first Cache-Control value counts; one that decides nothing falls through to Expires.
  EXPECT_EQ(parse({{"Cache-Control", "private"}, {"Cache-Control", "max-age=5"},
                   {"Expires", "Fri, 01 Mar 2024 12:30:00 GMT"}}),
            kNow + seconds(1800));
  // A Cache-Control value that decides wins over Expires: 5 seconds rather than 1800.
  EXPECT_EQ(parse({{"Cache-Control", "max-age=5"}, {"Expires", "Fri, 01 Mar 2024 12:30:00 GMT"}}),
            kNow + seconds(5));
}

TEST(ParseHttpDate, ThreeFormsOfOneInstant) {
  const Time want = Time(seconds(784111777));  // 1994-11-06T08:49:37Z
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHttpDate(text), want) << text;
  }
  // Rejected: empty text, no GMT zone, hour 25, a full weekday in the comma form, a one-digit day,
  // and the asctime form with a zone appended.
  for (const char* text : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 25:49:37 GMT",
                           "Sunday, 06 Nov 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(text).has_value()) << text;
  }
}

TEST(Admission, CacheableStatusesAndRuleTTL) {
  // Only the listed statuses are admitted; 203, 303 and 307 are refused even though neighbouring
  // codes are admitted.
  for (int status : {200, 201, 204, 206, 301, 302, 304, 308}) EXPECT_TRUE(IsCacheableStatus(status));
  for (int status : {100, 202, 203, 300, 303, 307, 400, 404, 500, 503}) {
    EXPECT_FALSE(IsCacheableStatus(status)) << status;
  }
  // A rule TTL of 30 days still gives at most 7 days of freshness.
  net::http::Headers h;
  h.Set("Cache-Control", CacheControlForTTL(2592000));
  EXPECT_EQ(h.Get("Cache-Control"), "public, max-age=2592000, must-revalidate");
  // 2592000 seconds is 30 days, so the parse stops at the 604800-second cap.
  EXPECT_EQ(parseCacheExpiry(h, kNow), kNow + days(7));
}

}  // namespace
}  // namespace quarrow::cache
