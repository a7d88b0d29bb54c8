/*
 * Table-driven checks of ParseContentLength and ParseStatusCode. A content length is accepted only
 * as plain decimal digits, with leading zeros allowed, up to INT64_MAX. Signs, spaces, separators,
 * hex, exponents, a trailing NUL, empty text and overflow all yield no value. A status code needs
 * exactly three digits and a nonzero first digit, so "099" fails and "999" passes.
 */
#include "net/http/numbers.h"

#include <gtest/gtest.h>

namespace quarrow::net::http {
namespace {

TEST(Numbers, ContentLength) {
  struct Case {
    std::string_view text;
    // std::nullopt marks an input the parser must reject.
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"1024", 1024},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // one past int64
      {"123456789012345678901234567890", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,1", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {std::string_view("1\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    // The input is quoted in the failure message so that empty and space-padded cases stay
    // visible.
    EXPECT_EQ(ParseContentLength(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(Numbers, StatusCode) {
  struct Case {
    std::string_view text;
    std::optional<int> want;
  } cases[] = {
      {"200", 200}, {"101", 101}, {"599", 599}, {"999", 999},  {"099", std::nullopt},
      {"2x0", std::nullopt},      {"20", std::nullopt},        {"2000", std::nullopt},
      {"", std::nullopt},         {"-20", std::nullopt},       {" 200", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStatusCode(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace quarrow::net::http
