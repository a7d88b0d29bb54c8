/*
 * Checks ParseSize, which turns a count with an optional case-insensitive B, KB, MB or GB suffix
 * into bytes using powers of 1024. Blanks are trimmed only around the whole text, and a negative
 * count wraps modulo 2^64. Error texts quote the upper-cased count part that failed to parse.
 */
#include "cache/size.h"

#include <gtest/gtest.h>

namespace quarrow::cache {
namespace {

// 25GB is 25 * 1024^3 = 26843545600. A bare number is a byte count.
TEST(ParseSize, AcceptsNoBlankBetweenCountAndUnit) {
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"25GB", 26843545600ULL},
      {"25gb", 26843545600ULL},
      {" 25GB ", 26843545600ULL},
      {"512MB", 536870912},
      {"10KB", 10240},
      {"5B", 5},
      {"100", 100},
      {"0", 0},
      {"0GB", 0},
      // A negative count wraps around.
      {"-1", UINT64_MAX},
      {"-1KB", UINT64_MAX - 1023},
  };
  // -1KB is -1024 taken modulo 2^64, which is UINT64_MAX - 1023.
  for (const Case& c : cases) {
    auto got = ParseSize(c.text);
    ASSERT_TRUE(got.has_value()) << "text: \"" << c.text << "\": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << "text: \"" << c.text << "\"";
  }
}

// The quoted text is the count with the unit removed and upper-cased: "abc" shows as "ABC", and
// "GB" leaves an empty count.
TEST(ParseSize, Failures) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty size"},
      {"   ", "empty size"},
      {"25 GB", "parsing \"25 \": invalid syntax"},
      {"1.5GB", "parsing \"1.5\": invalid syntax"},
      {"GB", "parsing \"\": invalid syntax"},
      {"abc", "parsing \"ABC\": invalid syntax"},
      {"99999999999999999999", "parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    auto got = ParseSize(c.text);
    ASSERT_FALSE(got.has_value()) << "text: \"" << c.text << "\" gave " << *got;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace quarrow::cache
