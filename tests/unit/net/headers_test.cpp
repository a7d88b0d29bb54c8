#include "net/http/headers.h"

#include <gtest/gtest.h>

namespace quarrow::net::http {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"content-type", "Content-Type"}, {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"cdn-loop", "Cdn-Loop"},         {"te", "Te"},
      {"bad name", "bad name"},         {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(Headers, CaseInsensitiveMultimap) {
  Headers h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  h.Add("Other", "o");
  EXPECT_EQ(h.Get("X-a"), "1");
  ASSERT_EQ(h.Values("x-A").size(), 2u);
  h.Set("x-a", "3");
  EXPECT_EQ(h.Values("X-A").size(), 1u);
  EXPECT_EQ(h.Get("X-A"), "3");
  h.Del("OTHER");
  EXPECT_FALSE(h.Has("other"));
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
}  // namespace quarrow::net::http
