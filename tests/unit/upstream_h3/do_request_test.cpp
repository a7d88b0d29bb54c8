/*
 * These tests cover how an upstream request is sent. doRequestWith takes a plain-HTTP request
 * straight to the plain client. Otherwise it tries HTTP/3 first, falls back to TCP when
 * shouldRetry allows repeating the attempt, and picks the insecure pair of transports when asked.
 * A protocol cache keyed by the URL's host and port remembers which TCP version answered, so later
 * requests skip HTTP/3; failures leave the cache alone. Five scripted FakeTransports stand in for
 * the real clients and record every body they receive, and the DoRequest fixture empties the cache
 * around each test because it persists between them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "net/client/client.h"
#include "net/client/errors.h"
#include "unit/client/support.h"
#include "upstream/do_request.h"
#include "upstream/protocol_cache.h"

namespace quarrow::upstream {
namespace {

using net::client::ClientRequest;
using net::client::ClientResponse;
using quarrow::testing::ReadAll;
using quarrow::testing::RunOn;
using quarrow::testing::StringBody;
using ResponseResult = Result<std::unique_ptr<ClientResponse>>;

// This is a dial failure with the connection_refused code, so the request never reached the
// origin.
Error dialRefused() {
  return net::client::NetError(
      "dial", "127.0.0.1:1",
      boost::asio::error::make_error_code(boost::asio::error::connection_refused));
}
// This is a dial failure whose code is not a refusal.
Error dialFailed() {
  return net::client::NetError(
      "dial", "127.0.0.1:1",
      boost::asio::error::make_error_code(boost::asio::error::network_unreachable));
}
// This is a read-side reset, meaning the request may already have reached the origin.
Error resetAfterSending() {
  return net::client::NetError(
      "read", "127.0.0.1:1",
      boost::asio::error::make_error_code(boost::asio::error::connection_reset));
}

// A transport that answers from a script and records what it was sent.
class FakeTransport : public net::client::Transport {
 public:
  // An unscripted call answers as a default Answer, which is a successful HTTP/1.1 response.
  struct Answer {
    int proto_major = 1;  // 0: fail with `error`
    Error error;
  };
  explicit FakeTransport(std::string name) : name_(std::move(name)) {}
  void Then(Answer a) { script_.push_back(std::move(a)); }

  // Each call consumes the next scripted answer and reports the transport's own name as proto, so
  // tests can see which transport replied. proto_minor is 1 only for HTTP/1.
  awaitable<ResponseResult> RoundTrip(ClientRequest& request) override {
    std::string body = "<none>";
    // Like the real transports, an attempt takes the body out of the request.
    if (auto taken = std::move(request.body)) {
      auto all = co_await ReadAll(*taken);
      body = all ? *all : "<read error>";
    }
    bodies.push_back(body);
    Answer a = script_.empty() ? Answer{} : script_.front();
    if (!script_.empty()) script_.pop_front();
    if (a.proto_major == 0) co_return Fail(a.error);
    auto r = std::make_unique<ClientResponse>();
    r->status = 200;
    r->proto_major = a.proto_major;
    r->proto_minor = a.proto_major == 1 ? 1 : 0;
    r->proto = name_;
    r->body = std::make_unique<StringBody>("");
    co_return r;
  }

  // Its size counts the calls made to this transport.
  std::vector<std::string> bodies;  // one per call

 private:
  std::string name_;
  std::deque<Answer> script_;
};

struct Fixture {
  std::shared_ptr<FakeTransport> tcp = std::make_shared<FakeTransport>("tcp");
  std::shared_ptr<FakeTransport> tcp_insecure = std::make_shared<FakeTransport>("tcp-insecure");
  std::shared_ptr<FakeTransport> h3 = std::make_shared<FakeTransport>("h3");
  std::shared_ptr<FakeTransport> h3_insecure = std::make_shared<FakeTransport>("h3-insecure");
  std::shared_ptr<FakeTransport> plain = std::make_shared<FakeTransport>("plain");
  UpstreamClients clients{tcp, tcp_insecure, h3, h3_insecure, plain};
  asio::io_context io;

  // RunOn drives the io_context until doRequestWith finishes and hands back its result.
  ResponseResult Send(ClientRequest& r, bool insecure = false, bool plain_http = false) {
    return RunOn<ResponseResult>(io,
                                 [&] { return doRequestWith(clients, r, insecure, plain_http); });
  }
};

// The default URL makes "origin.test:8443" the protocol cache key.
ClientRequest request(std::string method, std::string url = "https://origin.test:8443/x") {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// A request whose body can be produced again any number of times.
ClientRequest replayablePost(const std::string& body) {
  ClientRequest r = request("POST");
  r.body = std::make_unique<StringBody>(body, 5);
  r.content_length = static_cast<int64_t>(body.size());
  // Each call builds a fresh body with the same text, which is what allows a second attempt to
  // resend it.
  r.get_body = [body]() -> Result<std::unique_ptr<net::http::Body>> {
    return std::make_unique<StringBody>(body, 5);
  };
  return r;
}

class DoRequest : public ::testing::Test {
 protected:
  // The protocol cache outlives a test, so it is emptied on both sides to keep remembered
  // protocols from leaking between tests.
  void SetUp() override { clearProtocolCache(); }
  void TearDown() override { clearProtocolCache(); }
};

// Idempotent methods are retried after any network failure. An error that is not a network
// failure, or a cancellation, is never retried, and method names must match exactly. POST and
// PATCH are retried only when the request provably never left: a failed dial, a refused kind
// anywhere in the wrapped chain, or a typed DNS error. The text "no such host" inside a generic
// error is not enough.
TEST(ShouldRetry, ByMethodAndError) {
  struct Case {
    const char* method;
    Error error;
    bool retry;
  } cases[] = {
      {"GET", resetAfterSending(), true},
      {"HEAD", net::client::TimeoutError("read", "a:1"), true},
      {"PUT", Error("no recent network activity", ErrorKind::kGeneric), true},
      {"DELETE", Error("QUIC handshake failed", ErrorKind::kGeneric), true},
      {"OPTIONS", net::client::UnexpectedEofError("read"), true},
      {"TRACE", dialFailed(), true},
      // Not a network failure at all: nobody retries it.
      {"GET", Error("malformed response header", ErrorKind::kInvalid), false},
      {"GET", net::client::CanceledError(), false},
      // Methods are compared exactly.
      {"get", resetAfterSending(), false},
      {"POST", resetAfterSending(), false},
      {"POST", net::client::TimeoutError("read", "a:1"), false},
      {"PATCH", Error("QUIC stream reset", ErrorKind::kNetwork), false},
      // The request provably never left.
      {"POST", dialFailed(), true},
      {"POST", dialRefused(), true},
      {"PATCH", Error("h3", Error("recv", Error("x", ErrorKind::kRefused))), true},
      {"POST", Error("QUIC dial: connection refused", ErrorKind::kNetwork), true},
      {"POST",
       net::client::DnsError(
           "nowhere.test", boost::asio::error::make_error_code(boost::asio::error::host_not_found)),
       true},
      {"POST", Error("lookup: no such host", ErrorKind::kGeneric), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << " " << c.error.Text());
    EXPECT_EQ(shouldRetry(request(c.method), c.error), c.retry);
  }
}

// Matching is on fixed, case-sensitive text, so "quic" in lowercase and a bare "eof" do not count.
TEST(IsStringNetworkError, Marks) {
  struct Case {
    const char* text;
    bool network;
  } cases[] = {
      {"dial tcp 1.2.3.4:443: connection refused", true},
      {"timeout: no recent network activity", true},
      {"QUIC handshake timed out", true},
      {"read tcp: connection reset by peer", true},
      {"unexpected EOF", true},
      {"quic handshake timed out", false},  // case-sensitive
      {"eof", false},
      {"x509: certificate signed by unknown authority", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isStringNetworkError(Error(c.text)), c.network);
    // The text of a wrapping error counts too.
    EXPECT_EQ(isStringNetworkError(Error("outer", Error(c.text))), c.network);
  }
}

// With plain_http set, the insecure flag does not matter: neither insecure transport is called and
// nothing is remembered.
TEST_F(DoRequest, PlainGoesStraightToThePlainClientWithoutMemory) {
  Fixture f;
  auto r = request("GET", "http://origin.test:8080/");
  auto res = f.Send(r, /*insecure=*/true, /*plain_http=*/true);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)->proto, "plain");
  EXPECT_EQ(f.h3_insecure->bodies.size() + f.tcp_insecure->bodies.size(), 0u);
  EXPECT_EQ(getProtocol("origin.test:8080"), ProtocolUnknown);
}

// After a success over HTTP/3 the cache says HTTP3, so all three requests go over it and TCP is
// never called.
TEST_F(DoRequest, Http3SuccessIsRememberedAndKeptOn) {
  Fixture f;
  for (int i = 0; i < 3; ++i) {
    auto r = request("GET");
    auto res = f.Send(r);
    ASSERT_TRUE(res);
    EXPECT_EQ((*res)->proto, "h3");
    EXPECT_EQ(getProtocol("origin.test:8443"), ProtocolHTTP3);
  }
  EXPECT_EQ(f.h3->bodies.size(), 3u);
  EXPECT_TRUE(f.tcp->bodies.empty());
}

// The insecure HTTP/3 dial fails and the insecure TCP client answers; the secure transports are
// never touched.
TEST_F(DoRequest, InsecureUsesTheInsecurePair) {
  Fixture f;
  f.h3_insecure->Then({0, dialFailed()});
  auto r = request("GET");
  auto res = f.Send(r, /*insecure=*/true);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)->proto, "tcp-insecure");
  EXPECT_TRUE(f.h3->bodies.empty());
  EXPECT_TRUE(f.tcp->bodies.empty());
}

// The remembered version comes from the TCP response's proto_major, so 2 gives HTTP2 and 1 gives
// HTTP1. The cache is cleared for each case because the fixture's TearDown runs only once per
// test.
TEST_F(DoRequest, FailedHttp3GetGoesOverTcpAndTcpIsRemembered) {
  struct Case {
    int tcp_proto;
    Protocol remembered;
  } cases[] = {{2, ProtocolHTTP2}, {1, ProtocolHTTP1}};
  for (const auto& c : cases) {
    clearProtocolCache();
    Fixture f;
    f.h3->Then({0, resetAfterSending()});
    f.tcp->Then({c.tcp_proto, {}});
    auto r = request("GET");
    auto res = f.Send(r);
    ASSERT_TRUE(res);
    EXPECT_EQ((*res)->proto, "tcp");
    EXPECT_EQ(getProtocol("origin.test:8443"), c.remembered);
    // The next request skips HTTP/3 altogether.
    f.tcp->Then({c.tcp_proto, {}});
    auto r2 = request("GET");
    ASSERT_TRUE(f.Send(r2));
    // HTTP/3 was called only for the first request; the second went straight to TCP.
    EXPECT_EQ(f.h3->bodies.size(), 1u);
    EXPECT_EQ(f.tcp->bodies.size(), 2u);
  }
}

// The failed dial makes the POST repeatable; get_body supplies a fresh copy, so TCP receives the
// full text.
TEST_F(DoRequest, PostWhoseHttp3DialFailedIsReplayedOverTcp) {
  Fixture f;
  f.h3->Then({0, dialFailed()});
  auto r = replayablePost("hello, origin");
  auto res = f.Send(r);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)->proto, "tcp");
  ASSERT_EQ(f.tcp->bodies.size(), 1u);
  EXPECT_EQ(f.tcp->bodies[0], "hello, origin");
}

// In each case the HTTP/3 error comes back unchanged. The reasons differ: a POST reset after
// sending, a body that cannot be produced again, a replay that fails, or an error that is not a
// network failure. TCP is never called and nothing is remembered.
TEST_F(DoRequest, UnrepeatableAttemptsReturnTheHttp3Error) {
  struct Case {
    const char* name;
    ClientRequest req;
    Error error;
  };
  std::vector<Case> cases;
  cases.push_back({"post reset after sending", replayablePost("abc"), resetAfterSending()});
  {
    // The body was read by the first attempt and nothing can produce it again.
    ClientRequest r = request("POST");
    r.body = std::make_unique<StringBody>("once");
    cases.push_back({"body without replay", std::move(r), dialFailed()});
  }
  {
    // Idempotent, but its body went with the first attempt.
    ClientRequest r = request("PUT");
    r.body = std::make_unique<StringBody>("once");
    cases.push_back({"put body without replay", std::move(r), resetAfterSending()});
  }
  {
    ClientRequest r = replayablePost("abc");
    r.get_body = []() -> Result<std::unique_ptr<net::http::Body>> {
      return Fail("unexpected EOF", ErrorKind::kEof);
    };
    cases.push_back({"replay fails", std::move(r), dialFailed()});
  }
  cases.push_back(
      {"not a network failure", request("GET"), Error("bad pseudo-header", ErrorKind::kInvalid)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearProtocolCache();
    Fixture f;
    const std::string want = c.error.Text();
    f.h3->Then({0, c.error});
    auto res = f.Send(c.req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), want);
    EXPECT_TRUE(f.tcp->bodies.empty());
    EXPECT_EQ(getProtocol("origin.test:8443"), ProtocolUnknown);
  }
}

// An empty body that cannot be replayed is still repeated over TCP after a failed dial.
TEST_F(DoRequest, EmptyBodyWithoutReplayIsStillRepeated) {
  Fixture f;
  f.h3->Then({0, dialFailed()});
  ClientRequest r = request("POST");
  r.body = std::make_unique<StringBody>("");
  ASSERT_TRUE(f.Send(r));
  EXPECT_EQ(f.tcp->bodies.size(), 1u);
}

// When both transports fail, the TCP error is returned and no protocol is remembered. An existing
// HTTP2 entry survives a TCP failure, and HTTP/3 is not tried again for it.
TEST_F(DoRequest, BothFailingGivesTheTcpErrorAndChangesNoMemory) {
  Fixture f;
  f.h3->Then({0, resetAfterSending()});
  f.tcp->Then({0, dialRefused()});
  auto r = request("GET");
  auto res = f.Send(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), dialRefused().Text());
  EXPECT_EQ(getProtocol("origin.test:8443"), ProtocolUnknown);

  // A remembered TCP upstream whose TCP request fails keeps its entry.
  setProtocol("origin.test:8443", ProtocolHTTP2);
  f.tcp->Then({0, dialRefused()});
  auto r2 = request("GET");
  EXPECT_FALSE(f.Send(r2));
  EXPECT_EQ(getProtocol("origin.test:8443"), ProtocolHTTP2);
  EXPECT_EQ(f.h3->bodies.size(), 1u);
}

// Lookups drop entries older than kProtocolCacheLifetime, which shrinks the cache size. The fresh
// entry was set 5 s inside the lifetime, so a lookup 6 s later finds it expired.
TEST_F(DoRequest, ExpiredMemoryEntryIsDroppedOnLookup) {
  const auto now = ProtocolClock::now();
  setProtocol("old.test:443", ProtocolHTTP2,
              now - kProtocolCacheLifetime - std::chrono::seconds(1));
  setProtocol("fresh.test:443", ProtocolHTTP1,
              now - kProtocolCacheLifetime + std::chrono::seconds(5));
  EXPECT_EQ(protocolCacheSize(), 2u);
  EXPECT_EQ(getProtocol("old.test:443", now), ProtocolUnknown);
  EXPECT_EQ(protocolCacheSize(), 1u);
  EXPECT_EQ(getProtocol("fresh.test:443", now), ProtocolHTTP1);
  // Five seconds on, the fresh one has expired too.
  EXPECT_EQ(getProtocol("fresh.test:443", now + std::chrono::seconds(6)), ProtocolUnknown);
  EXPECT_EQ(protocolCacheSize(), 0u);

  // doRequest then treats the upstream as unknown again: HTTP/3 first.
  setProtocol("origin.test:8443", ProtocolHTTP2,
              now - kProtocolCacheLifetime - std::chrono::seconds(1));
  Fixture f;
  auto r = request("GET");
  auto res = f.Send(r);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)->proto, "h3");
}

TEST_F(DoRequest, MemoryKeyIsTheUrlsHostAndPortAsWritten) {
  Fixture f;
  f.h3->Then({0, dialFailed()});
  f.tcp->Then({2, {}});
  auto r = request("GET", "https://[::1]/a");
  ASSERT_TRUE(f.Send(r));
  EXPECT_EQ(getProtocol("[::1]"), ProtocolHTTP2);
  EXPECT_EQ(getProtocol("[::1]:443"), ProtocolUnknown);
}

}  // namespace
}  // namespace quarrow::upstream
