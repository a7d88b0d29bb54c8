/*
 * Checks ParseDuration against tables of accepted and rejected strings: unit suffixes, fractions,
 * signs, the int64 nanosecond limits, and the exact wording of its errors. Each row is parsed on
 * its own, and results are compared by raw tick count.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

namespace quarrow::config {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, Valid) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"90s", 90s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"1500ms", 1500ms},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},  // micro sign
      {"10\xCE\xBCs", 10us},  // Greek mu
      {"7ns", 7ns},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"0.000000001s", 1ns},
      {"1.0000000001s", 1s},  // digits below a nanosecond are dropped
      {"-5s", -5s},
      {"+5s", 5s},
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0s},
      {"2562047h", 2562047h},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT rather than EXPECT stops the test at the first failed parse, so the next line never
    // dereferences an empty result.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(ParseDuration, Invalid) {
  // 2562047h is 9223369200000000000 ns and fits in int64. One more hour gives 9223372800000000000,
  // which passes INT64_MAX (9223372036854775807) and must be rejected.
  const char* cases[] = {"",     "10",     "s",           ".",        ".s",
                         "1x",   "1.5.5s", "--1s",        "1s ",      " 1s",
                         "1 s",  "1sec",   "ten minutes", "2562048h", "9223372036854775808ns",
                         "1h-1m"};
  for (const char* text : cases) {
    auto got = ParseDuration(text);
    // gtest evaluates the streamed message only when the expectation fails, which is when a value
    // was returned, so got->count() never reads an empty result.
    EXPECT_FALSE(got.has_value()) << "\"" << text << "\" gave " << got->count();
  }
}

TEST(ParseDuration, ErrorTexts) {
  EXPECT_EQ(ParseDuration("10").error().Text(), "missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("3d").error().Text(), "unknown unit \"d\" in duration \"3d\"");
  EXPECT_EQ(ParseDuration("").error().Text(), "invalid duration \"\"");
}

}  // namespace
}  // namespace quarrow::config
