/*
 * Tests how HeaderBlock turns HTTP/1-style headers and PreparedFields into an HTTP/2 field list,
 * and how RequestFieldSink builds a Request from received fields. The block's output is read back
 * through ToNv as string pairs. This lets the tests check order, lowercase names, and which
 * connection-specific or malformed fields are dropped. The sink tests feed pseudo-fields and
 * ordinary fields, call Finish with the end-of-stream flag, and compare the target, path, query,
 * host and content length it set.
 */
#include "net/http2/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarrow::net::http2 {
namespace {

// Copies each name and value into owned strings, so the result compares with == and does not
// depend on the nv array afterwards.
std::vector<std::pair<std::string, std::string>> Fields(const HeaderBlock& block) {
  std::vector<nghttp2_nv> nv;
  block.ToNv(nv);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : nv) {
    out.emplace_back(std::string(reinterpret_cast<char*>(f.name), f.namelen),
                     std::string(reinterpret_cast<char*>(f.value), f.valuelen));
  }
  return out;
}

TEST(HeaderBlock, StatusFirstNamesLoweredForbiddenFieldsDropped) {
  net::http::Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("Connection", "keep-alive");
  h.Add("Keep-Alive", "timeout=5");
  h.Add("Transfer-Encoding", "chunked");
  h.Add("Upgrade", "websocket");
  h.Add("Proxy-Connection", "close");
  h.Add("Te", "gzip");
  h.Add("X-Split", "bad\r\nInjected: 1");
  h.Add("Set-Cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  HeaderBlock block;
  block.AddStatus(204);
  // The status goes in before the fields and comes out first. All seven fields after Content-Type
  // are dropped: the CR LF value along with the connection-specific names. The two Set-Cookie
  // fields stay separate and in order.
  block.AddFields(h);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Fields(block), (std::vector<P>{{":status", "204"},
                                           {"content-type", "text/plain"},
                                           {"set-cookie", "a=1"},
                                           {"set-cookie", "b=2"}}));
  EXPECT_TRUE(block.Has("content-type"));
  EXPECT_FALSE(block.Has("content-length"));
  // Clear leaves the block empty, so it can be filled again.
  block.Clear();
  EXPECT_TRUE(block.empty());
}

// A name holding a byte no field name may hold is left out whole, wherever the byte is, and the
// next field is unharmed.
TEST(HeaderBlock, NamesWithForbiddenBytesLeftOut) {
  net::http::Headers h;
  // The six names hold a space, a colon, a non-ASCII byte, a leading control byte or a trailing
  // newline, or are empty. Only the last field, whose punctuation is all allowed, survives.
  for (const char* bad : {"Bad Name", "Bad:Name", "X-\x80", "\x7fX", "X-A\n", ""}) {
    h.AddCanonical(bad, "v");
  }
  h.Add("X-Ok_~!#", "kept");
  HeaderBlock block;
  block.AddFields(h);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Fields(block), (std::vector<P>{{"x-ok_~!#", "kept"}}));
}

TEST(HeaderBlock, PreparedFieldsFollowTheMapAndReplaceByName) {
  net::http::Headers h;
  h.Add("Server", "handler");
  h.Add("Accept-Ranges", "bytes");
  net::http::PreparedFields prepared;
  prepared.Add("ETag", "\"v1\"");
  prepared.Add("Connection", "keep-alive");
  prepared.Add("Upgrade", "h2c");
  prepared.Add("TE", "gzip");
  prepared.Add("X-Split", "bad\r\nInjected: 1");
  prepared.Add("Server", "edge", /*replaces=*/true);
  prepared.Seal();
  HeaderBlock block;
  block.AddStatus(200);
  // Passing the prepared set to AddFields makes it skip the handler's Server in favour of the
  // replacing one. Accept-Ranges keeps its place, and the prepared fields follow in the order
  // added, minus the four that may not be sent.
  block.AddFields(h, &prepared);
  block.AddPrepared(prepared);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Fields(block), (std::vector<P>{{":status", "200"},
                                           {"accept-ranges", "bytes"},
                                           {"etag", "\"v1\""},
                                           {"server", "edge"}}));
  EXPECT_TRUE(block.Has("etag"));
  EXPECT_FALSE(block.Has("connection"));
  EXPECT_FALSE(block.Has("te"));
}

// A block of prepared fields alone (trailers) is empty only when none of them may be sent.
TEST(HeaderBlock, PreparedOnlyBlockEmptyWhenNothingMayBeSent) {
  net::http::PreparedFields dropped;
  dropped.Add("Transfer-Encoding", "chunked");
  dropped.Add("X-Split", "a\nb");
  dropped.Seal();
  net::http::PreparedFields kept;
  kept.Add("TE", "trailers");
  kept.Seal();
  HeaderBlock block;
  block.AddPrepared(dropped);
  // Both fields were dropped, so empty() reflects what would be sent, not what was added.
  EXPECT_TRUE(block.empty());
  block.AddPrepared(kept);
  EXPECT_FALSE(block.empty());
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Fields(block), (std::vector<P>{{"te", "trailers"}}));
}

TEST(HeaderBlock, TeTrailersIsKept) {
  net::http::Headers h;
  // TE with value trailers is kept, while the same name with gzip is left out in the tests above.
  h.Add("TE", "trailers");
  HeaderBlock block;
  block.AddFields(h);
  EXPECT_TRUE(block.Has("te"));
}

// content_length -1 marks a body of unknown length. path and query are compared only when ok is
// true.
struct SinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> fields;
  bool end_stream;
  bool ok;
  std::string target, path, query, host;
  int64_t content_length;
};

TEST(RequestFieldSink, Table) {
  // :path is split at '?' and its path percent-decoded. A body without content-length gets -1, or
  // 0 when the stream has already ended. A host field stands in when :authority is absent, and
  // CONNECT takes :authority as its target with an empty path.
  const SinkCase cases[] = {
      {"get with query",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a.example"},
        {":path", "/x%20y?q=1"}},
       true,
       true,
       "/x%20y?q=1",
       "/x y",
       "q=1",
       "a.example",
       0},
      {"post with length",
       {{":method", "POST"}, {":authority", "a.example"}, {":path", "/"}, {"content-length", "42"}},
       false,
       true,
       "/",
       "/",
       "",
       "a.example",
       42},
      {"post without length streams",
       {{":method", "POST"}, {":authority", "a.example"}, {":path", "/"}},
       false,
       true,
       "/",
       "/",
       "",
       "a.example",
       -1},
      {"malformed length refused",
       {{":method", "POST"}, {":authority", "h"}, {":path", "/"}, {"content-length", "4x"}},
       false,
       false,
       "/",
       "/",
       "",
       "h",
       -1},
      {"host field when no authority",
       {{":method", "GET"}, {":path", "/"}, {"host", "b.example:8443"}},
       true,
       true,
       "/",
       "/",
       "",
       "b.example:8443",
       0},
      {"connect names its destination",
       {{":method", "CONNECT"}, {":authority", "c.example:443"}},
       true,
       true,
       "c.example:443",
       "",
       "",
       "c.example:443",
       0},
      {"undecodable path refused",
       {{":method", "GET"}, {":authority", "h"}, {":path", "/%zz"}},
       true,
       false,
       "/%zz",
       "",
       "",
       "h",
       0},
  };
  for (const auto& c : cases) {
    net::http::Request r;
    RequestFieldSink sink(r);
    for (const auto& [n, v] : c.fields) sink.Add(n, v);
    EXPECT_EQ(sink.Finish(c.end_stream), c.ok) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    if (c.ok) {
      EXPECT_EQ(r.path, c.path) << c.name;
      EXPECT_EQ(r.raw_query, c.query) << c.name;
    }
    EXPECT_EQ(r.host, c.host) << c.name;
    EXPECT_EQ(r.content_length, c.content_length) << c.name;
    // :path never reaches the ordinary headers, even when Finish fails.
    EXPECT_FALSE(r.headers.Has(":path")) << c.name;
  }
}

TEST(RequestFieldSink, FieldsCanonicalCookiesJoined) {
  net::http::Request r;
  RequestFieldSink sink(r);
  sink.Add(":method", "GET");
  sink.Add(":path", "/");
  sink.Add(":authority", "h");
  sink.Add("cookie", "a=1");
  sink.Add("x-forwarded-for", "192.0.2.1");
  sink.Add("cookie", "b=2");
  // Names known to the HTTP/1.1 parser and unknown ones get the same canonical spelling.
  sink.Add("www-authenticate", "x");
  sink.Add("sec-ch-ua-platform", "y");
  sink.Add("x-odd_name", "z");
  ASSERT_TRUE(sink.Finish(true));
  // The two cookie fields are joined with "; " into one field, placed after the others per the
  // expected order below. Names are capitalised at the start and after each '-' but not after '_',
  // hence X-Odd_name.
  EXPECT_EQ(r.headers.Get("Cookie"), "a=1; b=2");
  EXPECT_EQ(r.headers.Values("Cookie").size(), 1u);
  std::vector<std::string> names;
  for (const auto& f : r.headers) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Forwarded-For", "Www-Authenticate",
                                             "Sec-Ch-Ua-Platform", "X-Odd_name", "Cookie"}));
}

}  // namespace
}  // namespace quarrow::net::http2
