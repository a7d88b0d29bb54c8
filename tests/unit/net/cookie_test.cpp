/*
 * Checks CookieValue over every Cookie field in a Headers. It returns the value of the first part
 * named exactly "vfc" across all fields in order and drops surrounding quotes. It gives nullopt
 * when no part has that name.
 */
#include <gtest/gtest.h>

#include "net/http/cookie.h"

namespace quarrow::net::http {
namespace {

TEST(Cookie, FirstCookieOfTheNameOverAllFields) {
  struct Case {
    std::vector<std::string> fields;
    std::optional<std::string_view> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"vfc=1:ab"}, "1:ab"},
      {{"a=1; vfc=2:cd; vfc=3:ef"}, "2:cd"},
      {{"a=1", "b=2;vfc=4:gh"}, "4:gh"},
      {{"vfcx=1; xvfc=2; vfc"}, std::nullopt},  // other names, a part without "="
      {{"vfc=\"5:ij\""}, "5:ij"},
      {{"vfc="}, ""},
      {{"VFC=1"}, std::nullopt},  // names are case-sensitive
  };
  for (const Case& c : cases) {
    Headers h;
    for (const auto& f : c.fields) h.Add("Cookie", f);
    // Only the first field is printed on failure, and nothing is printed for the case with no
    // fields.
    EXPECT_EQ(CookieValue(h, "vfc"), c.want) << (c.fields.empty() ? "" : c.fields[0]);
  }
}

}  // namespace
}  // namespace quarrow::net::http
