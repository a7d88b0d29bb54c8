// The HTTP/1.1 connection reading origin answers given as raw bytes: framing, the fields kept,
// whether the connection may be reused, and the heads a strict reader refuses. Each answer is
// fed whole and in pieces of one or two bytes.
#include <gtest/gtest.h>

#include <string>

#include "fuzz/memory_stream.h"
#include "net/client/conn.h"
#include "net/client/http1_conn.h"
#include "net/client/url.h"

namespace quarrow::net::client {
namespace {

// One exchange's record, filled by Exchange and compared field by field with a table's expected
// value. `reusable` is an int so the callback's true and false arrive as 1 and 0, while -1 shows
// the callback never ran.
struct Outcome {
  std::string error;   // empty when the answer was read
  int status = 0;
  std::string fields;  // "Name: value|..." in order
  std::string body;
  std::string trailers;
  int reusable = -1;   // what the connection reported when the exchange ended (-1: nothing)
};

// Flattens fields in their stored order into "Name: value" pieces joined by "|", with no separator
// before the first; e.g. A="v", B="" gives "A: v|B: ". Names come out as the connection stored
// them, so "etag" on the wire is expected back as "Etag".
std::string Join(const http::Headers& headers) {
  std::string out;
  for (const auto& f : headers) out += (out.empty() ? "" : "|") + f.name + ": " + f.value;
  return out;
}

// Drives one GET or HEAD through a fresh HTTP/1 connection whose stream plays back `answer`,
// passing `split` through to the stream (0 whole, 1 in small pieces), and records status, fields,
// body, trailers and the end-of-exchange report. Bytes the connection writes are captured in
// `written`.
Outcome Exchange(const std::string& answer, uint8_t split, const std::string& method) {
  asio::io_context io;
  std::string written;
  auto conn = detail::NewHttp1Conn(
      std::make_unique<fuzz::MemoryStream>(io.get_executor(), answer, split, &written), "o:80");
  Outcome out;
  // Installed before the round trip so the report made when the exchange ends lands in `out`;
  // `out` lives until Exchange returns, after the io_context has run.
  conn->on_exchange_end = [&out](bool reusable) { out.reusable = reusable; };
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        ClientRequest request;
        request.method = method;
        request.url = "http://o/";
        auto url = ParseUrl(request.url);
        auto response = co_await conn->RoundTrip(request, *url, detail::ExchangeOptions{});
        // A failed round trip records only the error text, leaving status 0 and fields empty; the
        // refusal test checks only the error and the reuse report.
        if (!response) {
          out.error = response.error().Text();
          co_return;
        }
        out.status = (*response)->status;
        out.fields = Join((*response)->headers);
        // A three-byte buffer lets each Read return at most three bytes, so even a whole answer is
        // read over several calls, e.g. "hello" as "hel", "lo", then 0.
        char buf[3];
        for (;;) {
          auto n = co_await (*response)->body->Read(buf);
          if (!n) {
            out.error = n.error().Text();
            co_return;
          }
          // Zero bytes marks the body's end; trailers are only looked at after that.
          if (*n == 0) break;
          out.body.append(buf, *n);
        }
        // Trailers() may be null, as for length-framed or close-delimited bodies, and `trailers`
        // then stays empty.
        if (auto* t = (*response)->body->Trailers()) out.trailers = Join(*t);
      },
      asio::detached);
  fuzz::RunBounded(io);
  return out;
}

// The expectations encode the reuse rules: 0 for a close-delimited body, for a "close" token
// anywhere in a Connection list, and for HTTP/1.0 without Keep-Alive. They also show 1xx interim
// answers being dropped, and HEAD and 204 having no body whatever Content-Length says.
TEST(Http1Answers, FramingFieldsAndReuse) {
  struct Case {
    const char* name;
    std::string answer;
    const char* method;
    Outcome want;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\netag: \"x\"\r\n\r\nhello", "GET",
       {"", 200, "Content-Length: 5|Etag: \"x\"", "hello", "", 1}},
      {"blanks around values and an empty reason", "HTTP/1.1 404 \r\nA:\t v \t\r\nB:\r\nContent-Length: 0\r\n\r\n",
       "GET", {"", 404, "A: v|B: |Content-Length: 0", "", "", 1}},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nx-t: 1\r\n\r\n",
       "GET", {"", 200, "Transfer-Encoding: chunked", "hello", "X-T: 1", 1}},
      {"close-delimited", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nhello", "GET",
       {"", 200, "X: y", "hello", "", 0}},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: foo, close\r\nContent-Length: 2\r\n\r\nok",
       "GET", {"", 200, "Connection: foo, close|Content-Length: 2", "ok", "", 0}},
      {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "GET",
       {"", 200, "Content-Length: 2", "ok", "", 0}},
      {"http/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", "GET",
       {"", 200, "Connection: Keep-Alive|Content-Length: 2", "ok", "", 1}},
      {"interim answers are skipped",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "GET", {"", 200, "Content-Length: 2", "ok", "", 1}},
      {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nok",
       "GET", {"", 200, "Content-Length: 2, 2|Content-Length: 2", "ok", "", 1}},
      {"tab and obs-text inside a long value",
       "HTTP/1.1 200 OK\r\nX: abcdefgh\tijklmnop\xc3\xa9qrstuvwxyz\r\nContent-Length: 0\r\n\r\n", "GET",
       {"", 200, "X: abcdefgh\tijklmnop\xc3\xa9qrstuvwxyz|Content-Length: 0", "", "", 1}},
      {"head answer has no body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HEAD",
       {"", 200, "Content-Length: 5", "", "", 1}},
      {"204 whatever its length says", "HTTP/1.1 204 No Content\r\nContent-Length: 2\r\n\r\n",
       "GET", {"", 204, "Content-Length: 2", "", "", 1}},
  };
  for (const auto& c : cases) {
    // Each case runs twice, whole and in pieces, so a reader that only works when a line arrives
    // complete fails the piecewise run.
    for (uint8_t split : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (split ? " bytewise" : " whole"));
      Outcome got = Exchange(c.answer, split, c.method);
      EXPECT_EQ(got.error, c.want.error);
      EXPECT_EQ(got.status, c.want.status);
      EXPECT_EQ(got.fields, c.want.fields);
      EXPECT_EQ(got.body, c.want.body);
      EXPECT_EQ(got.trailers, c.want.trailers);
      // Compared like the rest, so a callback that never fired (-1) fails a case expecting 1 or 0.
      EXPECT_EQ(got.reusable, c.want.reusable);
    }
  }
}

// Heads that different readers could take differently: the exchange fails and the connection is
// not reused.
TEST(Http1Answers, AmbiguousHeadsAreRefused) {
  // A valid length and its two-byte body, appended to most cases so each answer has exactly the
  // one fault its name gives.
  const char* ok = "Content-Length: 2\r\n\r\nok";
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"bare LF after status", std::string("HTTP/1.1 200 OK\n") + ok},
      {"bare LF after field", std::string("HTTP/1.1 200 OK\r\nX: y\n") + ok},
      {"bare LF ends head", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nok"},
      {"bare CR in value", std::string("HTTP/1.1 200 OK\r\nX: a\rb\r\n") + ok},
      {"bare CR in reason", std::string("HTTP/1.1 200 O\rK\r\n") + ok},
      {"control byte inside a long value",
       std::string("HTTP/1.1 200 OK\r\nX: abcdefghijk\x01mnopqrstuvwx\r\n") + ok},
      {"DEL inside a long value", std::string("HTTP/1.1 200 OK\r\nX: abcdefghijklmnop\x7fqrstu\r\n") + ok},
      {"NUL in value", std::string("HTTP/1.1 200 OK\r\nX: a") + '\0' + "b\r\n" + ok},
      {"obs-fold", std::string("HTTP/1.1 200 OK\r\nX: a\r\n b\r\n") + ok},
      {"space before colon", std::string("HTTP/1.1 200 OK\r\nX : a\r\n") + ok},
      {"empty name", std::string("HTTP/1.1 200 OK\r\n: a\r\n") + ok},
      {"no colon", std::string("HTTP/1.1 200 OK\r\nX a\r\n") + ok},
      {"slash in name", std::string("HTTP/1.1 200 OK\r\nX/Y: a\r\n") + ok},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"},
      {"conflicting length list", "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nok"},
      {"empty length element", "HTTP/1.1 200 OK\r\nContent-Length: 2,\r\n\r\nok"},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok"},
      {"length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
      {"chunked and length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
      {"version 2", std::string("HTTP/2.0 200 OK\r\n") + ok},
      {"version 1.2", std::string("HTTP/1.2 200 OK\r\n") + ok},
      {"lower-case version", std::string("http/1.1 200 OK\r\n") + ok},
      {"two-digit status", std::string("HTTP/1.1 20 OK\r\n") + ok},
      {"four-digit status", std::string("HTTP/1.1 2000 OK\r\n") + ok},
      {"no space after status", std::string("HTTP/1.1 200OK\r\n") + ok},
      {"no space before an empty reason", std::string("HTTP/1.1 200\r\n") + ok},
      {"leading empty line", std::string("\r\nHTTP/1.1 200 OK\r\n") + ok},
  };
  for (const auto& c : cases) {
    for (uint8_t split : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (split ? " bytewise" : " whole"));
      Outcome got = Exchange(c.answer, split, "GET");
      // Only the message fragment is checked, not the rest of the text, and the connection must
      // report 0, meaning not reusable.
      EXPECT_NE(got.error.find("malformed HTTP response"), std::string::npos) << got.error;
      EXPECT_EQ(got.reusable, 0);
    }
  }
}

}  // namespace
}  // namespace quarrow::net::client
