/*
 * Drives RequestParser through header parsing and body decoding. Parse resets the parser with a
 * header size limit. It then offers ParseHeader ever longer prefixes of the text, either whole or
 * growing one byte at a time, and stops at the first state other than kNeedMore. DecodeBody calls
 * ParseBody in a loop, dropping consumed bytes and adding input only when a step made no progress.
 * Each header case runs both ways, so the framing rules must hold wherever the input is cut. One
 * parser object is reused across cases, so Reset must clear everything the previous request left
 * behind.
 */
#include "net/http1/parser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "net/http1/field_names.h"

namespace quarrow::net::http1 {
namespace {

// What one Parse run ended in; status is the refusal's HTTP status and stays 0 unless the state is
// kRefused.
struct Parsed {
  RequestParser::State state;
  int status = 0;
  net::http::Request request;
};

// Parses `text` in one piece or, with `bytewise`, as it would arrive one byte per read.
Parsed Parse(RequestParser& p, std::string_view text, bool bytewise, size_t limit = 1 << 16) {
  // Reset is the only preparation between runs, and limit is the largest header it accepts before
  // refusing with 431.
  p.Reset(limit);
  Parsed out{RequestParser::State::kNeedMore, 0, {}};
  // ParseHeader always gets the whole prefix received so far, not only the new bytes: with
  // bytewise, end runs 1, 2, 3 and so on, so a 30-byte request is offered 30 growing prefixes.
  size_t end = bytewise ? 1 : text.size();
  for (;; ++end) {
    out.state = p.ParseHeader(text.substr(0, std::min(end, text.size())), out.request);
    // Stops on the first decided state, or once the full text has been offered and the parser
    // still wants more; that is how an incomplete header comes back as kNeedMore.
    if (out.state != RequestParser::State::kNeedMore || end >= text.size()) break;
  }
  if (out.state == RequestParser::State::kRefused) out.status = p.refusal().status;
  return out;
}

TEST(Http1Parser, HeaderFramingAndValidation) {
  struct Case {
    const char* name;
    std::string text;
    int status;  // 0: accepted
  } cases[] = {
      {"plain", "GET /a?b=1 HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"leading empty line", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", 0},
      {"missing host", "GET / HTTP/1.1\r\nX: y\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"host with space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"ipv6 host", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 0},
      {"cl and te",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"te and cl",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       400},
      {"repeated cl",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 400},
      {"cl list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 5\r\n\r\n", 400},
      {"signed cl", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n", 400},
      {"te gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"te twice",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       400},
      {"bare lf", "GET / HTTP/1.1\nHost: h\n\n", 400},
      {"bare lf in field", "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", 400},
      {"bare cr", "GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n", 400},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", 400},
      {"obs-fold tab", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n\tb\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost: h\r\nX : a\r\n\r\n", 400},
      {"nul in value", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 35), 400},
      {"http/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", 400},
      {"http/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
      {"bad target", "GET foo HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"options star", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"absolute form", "GET http://h/x/y?q=1 HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"expect other", "POST / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\nContent-Length: 1\r\n\r\n",
       417},
  };
  // The same parser serves every case in both feeding modes, so each run also checks that Reset
  // leaves nothing behind from the case before.
  RequestParser p;
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      auto r = Parse(p, c.text, bytewise);
      if (c.status == 0) {
        EXPECT_EQ(r.state, RequestParser::State::kHeaderDone) << c.name << " bytewise=" << bytewise;
      } else {
        EXPECT_EQ(r.state, RequestParser::State::kRefused) << c.name << " bytewise=" << bytewise;
        EXPECT_EQ(r.status, c.status) << c.name << " bytewise=" << bytewise;
      }
    }
  }
}

TEST(Http1Parser, OversizedHeaderIs431AndIncompleteNeedsMore) {
  RequestParser p;
  std::string big = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(200, 'a') + "\r\n\r\n";
  // The header is 232 bytes (16 + 9 + 3 + 200 + 4) against a 100-byte limit.
  auto r = Parse(p, big, false, 100);
  EXPECT_EQ(r.state, RequestParser::State::kRefused);
  EXPECT_EQ(r.status, 431);
  // The limit applies before the blank line ever arrives.
  auto partial = Parse(p, big.substr(0, 150), true, 100);
  // Fed byte by byte, the prefix grows past 100 bytes well before byte 150, and the status must
  // already be 431 even though the header never ends.
  EXPECT_EQ(partial.status, 431);
  // With the default limit of 65536 bytes, it is the missing blank line, not the size, that keeps
  // this request at kNeedMore.
  auto incomplete = Parse(p, "GET / HTTP/1.1\r\nHost: h\r\n", false);
  EXPECT_EQ(incomplete.state, RequestParser::State::kNeedMore);
}

TEST(Http1Parser, RequestFieldsAndConnectionSemantics) {
  RequestParser p;
  // For an absolute-form target, target loses its scheme and authority but keeps the escape. Path
  // is percent-decoded, so %41 becomes A. Host comes from the Host field as sent, with its port.
  auto r = Parse(p, "GET http://h/x/%41?q=1 HTTP/1.1\r\nhost: h:8\r\nx-two: 1\r\nX-Two: 2\r\n\r\n",
                 false);
  ASSERT_EQ(r.state, RequestParser::State::kHeaderDone);
  EXPECT_EQ(r.request.method, "GET");
  EXPECT_EQ(r.request.target, "/x/%41?q=1");
  EXPECT_EQ(r.request.path, "/x/A");
  EXPECT_EQ(r.request.raw_query, "q=1");
  EXPECT_EQ(r.request.host, "h:8");
  // Fields whose names differ only in case are one name with two values.
  EXPECT_EQ(r.request.headers.Values("X-Two").size(), 2u);
  // HTTP/1.1 without Connection: close keeps the connection, and a GET with neither a length nor
  // chunked encoding has no body.
  EXPECT_TRUE(p.keep_alive());
  EXPECT_FALSE(p.has_body());

  // Connection tokens are matched in a list and without regard to case, so Close after keep-alive
  // still closes. HTTP/1.0 keeps the connection only when it asks for keep-alive.
  struct Case {
    std::string text;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Parse(p, c.text, false).state, RequestParser::State::kHeaderDone) << c.text;
    EXPECT_EQ(p.keep_alive(), c.keep_alive) << c.text;
  }

  // Expect is matched without regard to case; 100-continue is accepted here, while any other value
  // is refused with 417 in the table above.
  ASSERT_EQ(
      Parse(p, "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n",
            false)
          .state,
      RequestParser::State::kHeaderDone);
  EXPECT_TRUE(p.expect_continue());
  EXPECT_EQ(p.content_length(), 3u);
}

// Decodes the body in `wire` (after the header) with an output buffer of `out_size` bytes, fed in
// pieces of `feed` bytes.
struct Decoded {
  std::string body;
  bool done = false;
  bool refused = false;
  size_t consumed = 0;
};
// An out_size of 2 forces many small steps, and a feed of 1 makes every size line, CRLF and data
// byte arrive on its own.
Decoded DecodeBody(RequestParser& p, std::string_view wire, size_t out_size, size_t feed) {
  Decoded d;
  std::string buffered;
  size_t fed = 0;
  std::vector<char> out(out_size);
  // The guard bounds the loop, so a parser that never finishes cannot hang the test.
  for (int guard = 0; guard < 100000; ++guard) {
    auto step = p.ParseBody(buffered, out);
    // Consumed bytes are erased from the front so that the next step sees only unread input, as a
    // connection's read buffer would.
    buffered.erase(0, step.consumed);
    d.consumed += step.consumed;
    // Bytes produced by a step are kept even when that step refuses.
    d.body.append(out.data(), step.produced);
    if (step.refused) {
      d.refused = true;
      break;
    }
    if (step.done) {
      d.done = true;
      break;
    }
    // Input is added only when a step made no progress. Once the wire is used up the loop stops,
    // leaving done and refused both false for a body that never completes.
    if (step.consumed == 0 && step.produced == 0) {
      if (fed >= wire.size()) break;
      size_t n = std::min(feed, wire.size() - fed);
      buffered.append(wire.substr(fed, n));
      fed += n;
    }
  }
  return d;
}

// Names the parser knows take a spelling made once; the others are canonicalised one by one. Both
// must give what CanonicalHeaderKey gives, whatever case the client used.
TEST(Http1Parser, FieldNamesAreCanonicalWhetherTheParserKnowsThemOrNot) {
  RequestParser p;
  auto r = Parse(p,
                 "GET / HTTP/1.1\r\nhost: h\r\nuser-AGENT: u\r\nX-ODD-name: 1\r\n"
                 "www-authenticate: w\r\nCONTENT-md5: m\r\nx-two: 2\r\n\r\n",
                 false);
  ASSERT_EQ(r.state, RequestParser::State::kHeaderDone);
  std::vector<std::string> names;
  // Header iteration yields fields in wire order, with each name already canonical.
  for (const auto& f : r.request.headers) names.push_back(f.name);
  const std::vector<std::string> want = {"Host",    "User-Agent", "X-Odd-Name", "Www-Authenticate",
                                         "Content-Md5", "X-Two"};
  EXPECT_EQ(names, want);

  namespace bhttp = boost::beast::http;
  // Every name in Beast's field enum, from 1 (0 is unknown) up to xref, is tried in all capitals,
  // the spelling farthest from canonical.
  for (size_t i = 1; i <= size_t(bhttp::field::xref); ++i) {
    auto s = bhttp::to_string(bhttp::field(i));
    std::string upper(s.data(), s.size());
    // toupper gets an unsigned char, because passing it a negative char is undefined behaviour.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(CanonicalFieldName(bhttp::field(i), upper), net::http::CanonicalHeaderKey(upper))
        << upper;
  }
}

TEST(Http1Parser, BodiesAreDecodedStrictly) {
  const std::string chunked_head =
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string wire;
    std::string body;
    bool refused;
  } cases[] = {
      {"chunked", chunked_head, "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", "hello world",
       false},
      {"length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "hello", "hello",
       false},
      {"bad size", chunked_head, "zz\r\nhello\r\n0\r\n\r\n", "", true},
      {"missing crlf after data", chunked_head, "5\r\nhelloXX0\r\n\r\n", "hello", true},
      {"bare lf size line", chunked_head, "5\nhello\r\n0\r\n\r\n", "", true},
  };
  RequestParser p;
  for (const auto& c : cases) {
    // Every case runs with 2-byte and 4096-byte output buffers and with 1-byte and 4096-byte
    // feeding. The result therefore cannot depend on where chunk boundaries fall against reads or
    // against output space.
    for (size_t out_size : {size_t(2), size_t(4096)}) {
      for (size_t feed : {size_t(1), size_t(4096)}) {
        // The header is parsed again before each run, since decoding leaves the parser at the end
        // of the previous body.
        ASSERT_EQ(Parse(p, c.head, false).state, RequestParser::State::kHeaderDone) << c.name;
        auto d = DecodeBody(p, c.wire, out_size, feed);
        EXPECT_EQ(d.refused, c.refused) << c.name << " out=" << out_size << " feed=" << feed;
        if (!c.refused) {
          EXPECT_TRUE(d.done) << c.name;
          EXPECT_EQ(d.body, c.body) << c.name << " out=" << out_size << " feed=" << feed;
        }
      }
    }
  }
}

TEST(Http1Parser, LengthBodyStopsAtItsEndAndTrailersAreKept) {
  RequestParser p;
  ASSERT_EQ(Parse(p, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", false).state,
            RequestParser::State::kHeaderDone);
  char out[64];
  // With Content-Length: 5 the body is exactly the five bytes of hello; what follows belongs to
  // the next request.
  auto step = p.ParseBody("helloGET / HTTP/1.1\r\n", out);
  EXPECT_EQ(step.consumed, 5u);  // the pipelined request stays in the buffer
  EXPECT_TRUE(step.done);

  ASSERT_EQ(
      Parse(p, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", false).state,
      RequestParser::State::kHeaderDone);
  // Trailer fields after the zero-size chunk go into trailers(), and the bytes after the final
  // CRLF do not join the body.
  auto d = DecodeBody(p, "3\r\nabc\r\n0\r\nChecksum: x1\r\n\r\nNEXT", 4096, 4096);
  EXPECT_TRUE(d.done);
  EXPECT_EQ(d.body, "abc");
  EXPECT_EQ(p.trailers().Get("Checksum"), "x1");
}

}  // namespace
}  // namespace quarrow::net::http1
