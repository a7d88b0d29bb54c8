/*
 * Unit tests for the proxy's request and response helpers: case-insensitive substring search,
 * WebSocket upgrade and loop detection, upstream URL building, forwarding headers for plain and
 * upgrade requests, relaying of origin response headers, and the status and size summary of what a
 * writer sent. Each test builds Headers or Request values directly and checks exact field values
 * and, where it matters, field order.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "proxy/access_record.h"
#include "proxy/bypass_relay.h"
#include "proxy/request_checks.h"
#include "proxy/upstream_request.h"
#include "proxy/websocket_proxy.h"
#include "unit/proxy/recording_writer.h"

namespace quarrow::proxy {
namespace {

TEST(ContainsIgnoreCase, Table) {
  struct Case {
    std::string_view text, sub;
    bool want;
  };
  const Case cases[] = {
      {"edge-1, EDGE-NODE", "edge-node", true},
      {"Upgrade", "upgrade", true},
      {"keep-alive, Upgrade", "UPGRADE", true},
      {"abc", "abcd", false},
      {"anything", "", true},
      {"", "", true},
      {"node-2", "node-1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsIgnoreCase(c.text, c.sub), c.want) << c.text << " / " << c.sub;
  }
}

TEST(RequestChecks, WebSocketUpgrade) {
  net::http::Request r;
  r.headers.Set("Connection", "keep-alive, Upgrade");
  r.headers.Set("Upgrade", "WebSocket");
  // The Upgrade value compares without case, so "WebSocket" counts, provided Connection lists the
  // upgrade token.
  EXPECT_TRUE(isWebSocketUpgrade(r));
  r.headers.Set("Upgrade", "h2c");
  EXPECT_FALSE(isWebSocketUpgrade(r));
  r.headers.Set("Upgrade", "websocket");
  r.headers.Set("Connection", "keep-alive");
  // The Upgrade header alone is not enough once Connection stops naming upgrade.
  EXPECT_FALSE(isWebSocketUpgrade(r));
}

TEST(RequestChecks, LoopNeedsANamedNode) {
  net::http::Request r;
  EXPECT_FALSE(isLoop(r, "edge-a"));
  r.headers.Set("CDN-Loop", "other, EDGE-A");
  // The node name is matched without case anywhere in the CDN-Loop list.
  EXPECT_TRUE(isLoop(r, "edge-a"));
  EXPECT_FALSE(isLoop(r, "edge-b"));
  // Without a node name every header would match: no loop detection at all.
  EXPECT_FALSE(isLoop(r, ""));
}

TEST(UpstreamRequest, URLKeepsThePathAsReceived) {
  net::http::Request r;
  r.raw_path = "/a%2Fb/c";
  r.path = "/a/b/c";
  // raw_path is used rather than the decoded path, so %2F stays encoded; the query follows a '?'
  // once raw_query is set.
  EXPECT_EQ(upstreamURL("http://10.0.0.1:80", r), "http://10.0.0.1:80/a%2Fb/c");
  r.raw_query = "x=1&y";
  EXPECT_EQ(upstreamURL("https://o:443", r), "https://o:443/a%2Fb/c?x=1&y");
}

TEST(UpstreamRequest, ForwardingHeaders) {
  net::http::Headers in;
  in.Add("Connection", "keep-alive, X-Custom");
  in.Add("Keep-Alive", "timeout=5");
  in.Add("Te", "trailers");
  in.Add("Upgrade", "h2c");
  in.Add("Transfer-Encoding", "chunked");
  in.Add("Proxy-Authorization", "Basic x");
  in.Add("Host", "example.com:8443");
  in.Add("X-Forwarded-For", "6.6.6.6");
  in.Add("X-Forwarded-For", "7.7.7.7");
  in.Add("CDN-Loop", "upstream-cdn");
  in.Add("CDN-Loop", "second-cdn; v=1");  // several lines are one list
  in.Add("Accept", "*/*");
  net::http::Headers out;
  // Arguments, as the checks below show: target, incoming headers, public host, client IP, TLS
  // flag (true gives https), and node name appended to CDN-Loop.
  setForwardingHeaders(out, in, "example.com", "192.0.2.7", true, "edge-1");
  for (auto name : {"Connection", "Te", "Upgrade", "Transfer-Encoding", "Proxy-Authorization"}) {
    EXPECT_FALSE(out.Has(name)) << name;
  }
  EXPECT_EQ(out.Get("Keep-Alive"), "timeout=5");  // not hop-by-hop here
  // Host comes from the host argument, not the incoming value with its port.
  EXPECT_EQ(out.Get("Host"), "example.com");
  ASSERT_EQ(out.Values("CDN-Loop").size(), 1u);
  // Several incoming CDN-Loop lines are joined with ", " into one field, and the node name is
  // appended last.
  EXPECT_EQ(out.Get("CDN-Loop"), "upstream-cdn, second-cdn; v=1, edge-1");
  EXPECT_EQ(out.Get("X-Forwarded-Proto"), "https");
  EXPECT_EQ(out.Get("X-Forwarded-Host"), "example.com");
  EXPECT_EQ(out.Get("X-Real-IP"), "192.0.2.7");
  ASSERT_EQ(out.Values("X-Forwarded-For").size(), 1u);
  // Incoming X-Forwarded-For values are replaced by the client IP alone, not extended.
  EXPECT_EQ(out.Get("X-Forwarded-For"), "192.0.2.7");
  EXPECT_EQ(out.Get("Accept"), "*/*");
  // The client's fields keep their order; the edge's own follow, once each.
  std::vector<std::string> names;
  for (const auto& f : out) names.push_back(f.name);
  // Names come out in canonical capitalisation, for example Cdn-Loop and X-Real-Ip, however the
  // fields were written.
  EXPECT_EQ(names, (std::vector<std::string>{"Keep-Alive", "Accept", "Host", "Cdn-Loop",
                                             "X-Forwarded-Proto", "X-Forwarded-Host",
                                             "X-Real-Ip", "X-Forwarded-For"}));

  // Fields already in the target: the edge's are replaced, an earlier CDN-Loop list extended.
  net::http::Headers refilled;
  refilled.Add("CDN-Loop", "earlier");
  refilled.Add("X-Real-IP", "10.0.0.1");
  refilled.Add("Accept-Language", "en");
  setForwardingHeaders(refilled, in, "example.com", "192.0.2.7", true, "edge-1");
  // An existing CDN-Loop value comes first, followed by the incoming list and then the node.
  EXPECT_EQ(refilled.Get("CDN-Loop"), "earlier, upstream-cdn, second-cdn; v=1, edge-1");
  ASSERT_EQ(refilled.Values("X-Real-IP").size(), 1u);
  EXPECT_EQ(refilled.Get("X-Real-IP"), "192.0.2.7");
  EXPECT_EQ(refilled.Get("Accept-Language"), "en");

  net::http::Headers plain;
  setForwardingHeaders(plain, net::http::Headers{}, "h", "::1", false, "edge-1");
  // Without incoming headers CDN-Loop holds only the node name, and a false TLS flag gives http.
  EXPECT_EQ(plain.Get("CDN-Loop"), "edge-1");
  EXPECT_EQ(plain.Get("X-Forwarded-Proto"), "http");
}

TEST(UpstreamRequest, UpgradeForwardingHeaders) {
  net::http::Request r;
  r.host = "chat.example:8443";
  r.is_tls = true;
  r.headers.Set("X-Forwarded-For", "1.1.1.1");
  net::http::Headers out;
  setUpgradeForwardingHeaders(out, r, "chat.example", "192.0.2.9");
  EXPECT_EQ(out.Get("Host"), "chat.example");
  EXPECT_EQ(out.Get("X-Forwarded-Proto"), "https");
  EXPECT_EQ(out.Get("X-Forwarded-Ssl"), "on");
  EXPECT_EQ(out.Get("X-Forwarded-Host"), "chat.example");
  // The port comes from the request's host; "[::1]" without a port gives 80 on a plain connection.
  EXPECT_EQ(out.Get("X-Forwarded-Port"), "8443");
  EXPECT_EQ(out.Get("X-Real-IP"), "192.0.2.9");
  EXPECT_EQ(out.Get("X-Forwarded-For"), "192.0.2.9");

  net::http::Request p;
  p.host = "[::1]";
  net::http::Headers out2;
  setUpgradeForwardingHeaders(out2, p, "::1", "::1");
  EXPECT_EQ(out2.Get("X-Forwarded-Port"), "80");
  EXPECT_EQ(out2.Get("X-Forwarded-Proto"), "http");
  // X-Forwarded-Ssl is set only for TLS requests.
  EXPECT_FALSE(out2.Has("X-Forwarded-Ssl"));
}

// Copied or moved, the relay keeps the origin's fields in order (values longer than a short
// string's inline room too) without the hop-by-hop and edge-owned ones, after those already set.
TEST(BypassRelay, RelaysOriginFieldsButNotHopByHopOrEdgeOwned) {
  net::http::Headers up;
  up.Add("Server", "origin/1.0");
  up.Add("Alt-Svc", "h3=\":9\"");
  up.Add("Edge-Cache", "HIT");
  up.Add("Connection", "close");
  up.Add("Transfer-Encoding", "chunked");
  up.Add("Set-Cookie", "a=1");
  up.Add("Set-Cookie", "b=2; Path=/; Expires=Wed, 21 Oct 2037 07:28:00 GMT");
  up.Add("Content-Type", "text/plain");
  // Server, Alt-Svc, Edge-Cache, Connection and Transfer-Encoding are dropped, while the two
  // Set-Cookie lines stay separate and in order.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"X-Before", "1"},
      {"Set-Cookie", "a=1"},
      {"Set-Cookie", "b=2; Path=/; Expires=Wed, 21 Oct 2037 07:28:00 GMT"},
      {"Content-Type", "text/plain"}};
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved" : "copied");
    net::http::Headers out;
    out.Add("X-Before", "1");
    // A fresh copy on each pass, so the move case starts from full headers.
    net::http::Headers source = up;
    if (move) {
      moveUpstreamHeaders(out, source);
    } else {
      copyUpstreamHeaders(out, source);
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : out) got.emplace_back(f.name, f.value);
    EXPECT_EQ(got, want);
    // Moving empties the source; copying leaves it intact.
    EXPECT_EQ(source.empty(), move);
  }
}

TEST(AccessRecord, SentSummary) {
  testing::RecordingWriter nothing;
  auto s = summarizeSent(nothing, false);
  // With nothing sent the summary is status 200 and size -1, and the second argument true turns
  // the status into 500.
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.size, -1);
  EXPECT_EQ(summarizeSent(nothing, true).status, 500);

  testing::RecordingWriter refused;
  refused.WriteHeader(404);
  s = summarizeSent(refused, false);
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.size, -1);
  EXPECT_EQ(summarizeSent(refused, true).status, 404);  // already out: recovery cannot change it

  testing::RecordingWriter page;
  // RunSync drives the coroutine to completion; writing "hello" without a header gives status 200
  // and size 5.
  testing::RunSync([&]() -> awaitable<int> {
    (void)co_await page.Write("hello");
    co_return 0;
  }());
  s = summarizeSent(page, false);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.size, 5);
}

}  // namespace
}  // namespace quarrow::proxy
