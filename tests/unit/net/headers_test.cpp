#include "net/http/headers.h"
#include "net/http/prepared_fields.h"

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

// Every position of a forbidden byte, in the word-at-a-time part and in the tail, and bytes that
// differ from a forbidden one only in the high bit or by one.
TEST(PlainFieldValue, ForbiddenBytesAnywhere) {
  for (char bad : {'\r', '\n', '\0'}) {
    for (size_t len = 1; len <= 19; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string v(len, 'a');
        v[at] = bad;
        EXPECT_FALSE(PlainFieldValue(v)) << int(bad) << " at " << at << " of " << len;
      }
    }
  }
  for (const char* ok : {"", "max-age=31536000; includeSubDomains", "\x8d\x8a\x80\x0e\x0c\x0b\x01\xff\t",
                         "tab\tand\x7f del"}) {
    EXPECT_TRUE(PlainFieldValue(ok)) << ok;
  }
  EXPECT_FALSE(PlainFieldValue(std::string_view("12345678\0", 9)));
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

// The lines of three-digit codes come from a table built once: each must still be its own code's.
TEST(Http1StatusLine, EveryCodeGetsItsOwnLine) {
  struct Case {
    int status;
    const char* line;
  } cases[] = {
      {100, "HTTP/1.1 100 Continue\r\n"},
      {200, "HTTP/1.1 200 OK\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {599, "HTTP/1.1 599 status code 599\r\n"},
      {999, "HTTP/1.1 999 status code 999\r\n"},
      {99, "HTTP/1.1 99 status code 99\r\n"},
      {1000, "HTTP/1.1 1000 status code 1000\r\n"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    http1::AppendStatusLine(out, c.status);
    EXPECT_EQ(out, std::string("x") + c.line) << c.status;
  }
}

TEST(PreparedFields, ReplacingFieldsAndWireForms) {
  PreparedFields p;
  p.Add("content-type", "text/plain");
  p.Add("Strict-Transport-Security", "from origin");
  p.Add("Content-Length", "5");
  p.Add("connection", "close");
  p.Add("X-Split", "a\r\nInjected: 1");
  p.Add("Set-Cookie", "a=1");
  p.Add("Set-Cookie", "b=2");
  p.Add("Strict-Transport-Security", "ours", /*replaces=*/true);
  p.Add("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
  p.Seal();

  std::vector<std::string> names;
  for (const auto& f : p.fields()) names.emplace_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Content-Length", "Connection",
                                             "X-Split", "Set-Cookie", "Set-Cookie",
                                             "Strict-Transport-Security", "Date"}));
  EXPECT_EQ(p.fields()[0].lower_name, "content-type");
  EXPECT_FALSE(p.fields()[3].plain);
  EXPECT_TRUE(p.fields()[4].plain);
  EXPECT_TRUE(p.Replaces("strict-transport-security"));
  EXPECT_FALSE(p.Replaces("Set-Cookie"));
  EXPECT_FALSE(p.Replaces("Strict-Transport-Securitx"));  // same length, another name
  // Only plain fields that are not connection-specific may go into HTTP/2 and HTTP/3 sections.
  std::vector<bool> multiplexed;
  for (const auto& f : p.fields()) multiplexed.push_back(f.multiplexed);
  EXPECT_EQ(multiplexed,
            (std::vector<bool>{true, true, false, false, true, true, true, true}));

  // Framing fields are the writer's; a value cannot split the message.
  EXPECT_EQ(p.Http1Lines(),
            "Content-Type: text/plain\r\n"
            "X-Split: a  Injected: 1\r\n"
            "Set-Cookie: a=1\r\n"
            "Set-Cookie: b=2\r\n"
            "Strict-Transport-Security: ours\r\n"
            "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n");
  EXPECT_EQ(p.ContentLength(), "5");
  EXPECT_EQ(p.Connection(), "close");
  EXPECT_TRUE(p.HasDate());
}

// Names of 63 bytes and more share one length class: they are still told apart by content.
TEST(PreparedFields, LongReplacingNames) {
  const std::string long_name = "X-" + std::string(70, 'a');
  PreparedFields p;
  p.Add(long_name, "v", /*replaces=*/true);
  p.Seal();
  EXPECT_TRUE(p.Replaces(long_name));
  EXPECT_FALSE(p.Replaces("X-" + std::string(61, 'a')));
  EXPECT_FALSE(p.Replaces("X-" + std::string(80, 'a')));
  EXPECT_FALSE(p.Replaces("X-" + std::string(69, 'a') + "b"));
}

}  // namespace
}  // namespace quarrow::net::http
