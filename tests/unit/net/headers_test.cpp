#include "net/http/headers.h"

#include <gtest/gtest.h>

#include "net/http1/response.h"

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

// A value can never end the field line early on HTTP/1.1: a line break in it becomes a space.
TEST(Http1Field, LineBreaksInAValueCannotStartAnotherField) {
  struct Case {
    const char* value;
    const char* line;
  } cases[] = {
      {"plain", "X-A: plain\r\n"},
      {"a\r\nX-Evil: 1", "X-A: a  X-Evil: 1\r\n"},
      {"tail\n", "X-A: tail \r\n"},
      {"", "X-A: \r\n"},
  };
  for (const auto& c : cases) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    http1::AppendField(out, "X-A", c.value);
    EXPECT_EQ(out, std::string("HTTP/1.1 200 OK\r\n") + c.line) << c.value;
  }
}

}  // namespace
}  // namespace quarrow::net::http
