// The TCP transport against a real HTTP/1.1 origin on loopback.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "net/client/client_tcp_stream.h"
#include "net/client/tcp_transport.h"
#include "unit/client/support.h"

namespace quarrow::net::client {
namespace {

using quarrow::testing::PyOrigin;
using quarrow::testing::ReadAll;
using quarrow::testing::RunOn;
using quarrow::testing::StringBody;

// A round trip's answer and its body text. `body` starts as an empty string, so it only holds an
// error when a read ran and failed.
struct Fetched {
  Result<std::unique_ptr<ClientResponse>> response;
  Result<std::string> body = std::string();
};

// Each test gets its own PyOrigin process, io_context and default-option transport. `origin_` is
// declared first, so it is built before the transport and destroyed after it.
class Http1Client : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TcpTransport::New(TransportOptions{});
    ASSERT_TRUE(t.has_value());
    transport_ = *t;
  }

  // Sends `request` and reads the whole answer.
  Fetched Fetch(ClientRequest& request) {
    // RunOn drives `io_` until this coroutine ends. The body is read only when the round trip
    // succeeded; otherwise `body` stays empty.
    return RunOn<Fetched>(io_, [&]() -> awaitable<Fetched> {
      auto response = co_await transport_->RoundTrip(request);
      Fetched f{std::move(response)};
      if (f.response) f.body = co_await ReadAll(*(*f.response)->body);
      co_return f;
    });
  }
  // Leaves the method at ClientRequest's default and passes the extra headers through unchanged.
  Fetched Get(const std::string& path, net::http::Headers headers = {}) {
    ClientRequest req;
    req.url = origin_.Url(path);
    req.headers = std::move(headers);
    return Fetch(req);
  }
  int OpenedUnderWaves(int workers, std::chrono::milliseconds pause_after);

  PyOrigin origin_;
  asio::io_context io_;
  std::shared_ptr<TcpTransport> transport_;
};

// /bytes/N answers with a Content-Length, /chunked/N with chunked framing. Either way the body
// begins "quarrow-origin-", cut to its size: for 10 bytes both sides give "quarrow-or", for 0 both
// are empty.
TEST_F(Http1Client, FixedAndChunkedBodies) {
  struct Case {
    std::string path;
    size_t size;
    bool chunked;
  } cases[] = {{"/bytes/0", 0, false},
               {"/bytes/10", 10, false},
               {"/bytes/100000", 100000, false},
               {"/chunked/0", 0, true},
               {"/chunked/70001", 70001, true}};
  for (const auto& c : cases) {
    auto f = Get(c.path);
    ASSERT_TRUE(f.response) << c.path << ": " << f.response.error().Text();
    auto& resp = **f.response;
    EXPECT_EQ(resp.status, 200) << c.path;
    EXPECT_EQ(resp.proto, "HTTP/1.1");
    ASSERT_TRUE(f.body) << c.path << ": " << f.body.error().Text();
    EXPECT_EQ(f.body->size(), c.size) << c.path;
    EXPECT_EQ(f.body->substr(0, 15), std::string("quarrow-origin-").substr(0, c.size)) << c.path;
    // Chunked answers report -1 because no length was announced; fixed ones report their size.
    EXPECT_EQ(resp.content_length, c.chunked ? -1 : static_cast<int64_t>(c.size)) << c.path;
    if (c.chunked) {
      ASSERT_NE(resp.body->Trailers(), nullptr) << c.path;
      EXPECT_EQ(resp.body->Trailers()->Get("X-Trailer"), "done");
      EXPECT_EQ(resp.body->Trailers()->Get("X-Checksum"), "42");  // every trailer, not the last
    }
  }
}

// A 200000-byte payload, read from the body 7000 bytes at a time, is sent once with a known length
// and once with -1. The origin echoes the body and reports the framing it received in X-Got-*
// fields.
TEST_F(Http1Client, RequestBodiesFixedAndChunked) {
  std::string payload(200000, 'p');
  for (bool known_length : {true, false}) {
    ClientRequest req;
    req.method = "POST";
    req.url = origin_.Url("/echo");
    req.body = std::make_unique<StringBody>(payload, 7000);
    req.content_length = known_length ? static_cast<int64_t>(payload.size()) : -1;
    // The caller's own framing fields never go out: the codec writes the framing itself.
    req.headers.Add("content-length", "5");
    // The odd casing checks that the caller's framing fields are removed regardless of case.
    req.headers.Add("TRANSFER-ENCODING", "gzip");
    auto f = Fetch(req);
    ASSERT_TRUE(f.response) << f.response.error().Text();
    ASSERT_TRUE(f.body);
    EXPECT_EQ(*f.body, payload);
    auto& h = (*f.response)->headers;
    // With a known length the origin saw 200000, not the caller's "5"; with -1 it saw chunked
    // framing, not the caller's "gzip".
    EXPECT_EQ(h.Get("X-Got-Content-Length"), known_length ? "200000" : "");
    EXPECT_EQ(h.Get("X-Got-Transfer-Encoding"), known_length ? "" : "chunked");
  }
}

// The answer announces 100 bytes but carries none. If those bytes were awaited as a body, the read
// would stall or swallow the next answer, and the following GET's "quarr" would not arrive.
TEST_F(Http1Client, HeadHasNoBody) {
  ClientRequest req;
  req.method = "HEAD";
  req.url = origin_.Url("/bytes/100");
  auto f = Fetch(req);
  ASSERT_TRUE(f.response) << f.response.error().Text();
  EXPECT_EQ((*f.response)->headers.Get("Content-Length"), "100");
  EXPECT_EQ(*f.body, "");
  // The connection stays usable after a HEAD.
  auto again = Get("/bytes/5");
  ASSERT_TRUE(again.response);
  EXPECT_EQ(*again.body, "quarr");
}

// /conn answers with text that differs per connection. Equal bodies and a count that rises by
// exactly one show the second request took the idle connection left by the first.
TEST_F(Http1Client, IdleConnectionIsReused) {
  const int64_t before = OpenUpstreamConnections();
  auto first = Get("/conn");
  ASSERT_TRUE(first.response && first.body);
  EXPECT_EQ(OpenUpstreamConnections(), before + 1);
  auto second = Get("/conn");
  ASSERT_TRUE(second.response && second.body);
  EXPECT_EQ(*first.body, *second.body) << "a second connection was opened";
  EXPECT_EQ(OpenUpstreamConnections(), before + 1);
}

// The origin closes after sending "bye". The next request must get a working connection rather
// than an error from the closed one.
TEST_F(Http1Client, ConnectionClosedByOriginIsReplaced) {
  auto first = Get("/close");
  ASSERT_TRUE(first.response && first.body);
  EXPECT_EQ(*first.body, "bye");
  auto second = Get("/bytes/3");
  ASSERT_TRUE(second.response) << second.response.error().Text();
  EXPECT_EQ(*second.body, "qua");
}

TEST_F(Http1Client, HundredMebibytesStreamWithFlatMemory) {
  // 100 << 20 = 104857600 bytes, read through a 64 KiB buffer so the body is never held whole.
  constexpr size_t kSize = 100u << 20;
  ClientRequest req;
  req.url = origin_.Url("/bytes/" + std::to_string(kSize));
  long rss_before = quarrow::testing::RssKib();
  long rss_peak = rss_before;
  size_t total = 0;
  bool ok = RunOn<bool>(io_, [&]() -> awaitable<bool> {
    auto resp = co_await transport_->RoundTrip(req);
    if (!resp) co_return false;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = co_await (*resp)->body->Read(buf);
      if (!n) co_return false;
      if (*n == 0) co_return true;
      total += *n;
      // True when this read crossed a multiple of 8 MiB: the low 23 bits of the total are smaller
      // than the bytes just added. With 64 KiB reads, a total of exactly 8 MiB gives 0 < 65536, so
      // memory is sampled about twelve times over the body.
      if ((total & ((8u << 20) - 1)) < *n)
        rss_peak = std::max(rss_peak, quarrow::testing::RssKib());
    }
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(total, kSize);
  // 16 * 1024 KiB = 16 MiB of growth at most, far below the 100 MiB body.
  EXPECT_LT(rss_peak - rss_before, 16 * 1024) << "the body was held in memory";
}

// Spawns kCap + 1 requests, each answered after 1500 ms, in index order. One more than the cap
// means the last must wait for a connection of the first wave, so it finishes last, about 3 s in.
TEST_F(Http1Client, PerOriginCapMakesTheNextRequestWait) {
  constexpr int kCap = static_cast<int>(kMaxConnsPerHost);
  std::vector<int> finish_order;
  size_t peak_conns = 0;
  int failures = 0;
  auto ex = io_.get_executor();
  for (int i = 0; i <= kCap; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> awaitable<void> {
          ClientRequest req;
          req.url = origin_.Url("/slow?ms=1500");
          auto resp = co_await transport_->RoundTrip(req);
          if (!resp) {
            ++failures;
            co_return;
          }
          auto body = co_await ReadAll(*(*resp)->body);
          if (!body) ++failures;
          finish_order.push_back(i);
        },
        asio::detached);
  }
  asio::co_spawn(
      io_,
      [&]() -> awaitable<void> {
        asio::steady_timer t(ex);
        // Samples the open connection count every 50 ms for at most 60 × 50 ms = 3 s, stopping
        // once any request finishes, when connections start to come free.
        for (int i = 0; i < 60 && finish_order.empty(); ++i) {
          peak_conns = std::max(peak_conns, transport_->ConnCountForTest(ex, origin_.Url("/")));
          t.expires_after(std::chrono::milliseconds(50));
          co_await t.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  // Stops when every request finished or failed; RunUntil also stops if `io_` runs out of work.
  quarrow::testing::RunUntil(io_,
                             [&] { return finish_order.size() + failures == size_t(kCap + 1); });
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(finish_order.size(), size_t(kCap + 1));
  // Exactly the cap: the first wave filled it and the extra request opened nothing beyond it.
  EXPECT_EQ(peak_conns, size_t(kCap));
  // The last request had to wait for a connection of the first wave.
  EXPECT_EQ(finish_order.back(), kCap);
}

// Sustained load in waves: `workers` loops of requests that the origin answers all at once, so
// many connections come free at the same moment. Like a proxy's handler, a worker pauses after
// each answer instead of reusing its connection at once. Returns how many connections the
// origin accepted meanwhile.
int Http1Client::OpenedUnderWaves(int workers, std::chrono::milliseconds pause_after) {
  constexpr int kRounds = 3;
  // /accepted returns, as decimal text, how many connections the origin has accepted; -1 when it
  // could not be read. The difference between two readings is the count WaveS opened.
  auto accepted = [&] {
    auto f = Get("/accepted");
    EXPECT_TRUE(f.response && f.body);
    return f.body ? std::stoi(*f.body) : -1;
  };
  const int before = accepted();
  int done = 0;
  int failures = 0;
  auto ex = io_.get_executor();
  // Every worker runs on `io_` from this one thread, so `done` and `failures` are shared by
  // reference without locking. A failed round trip is counted and skips that round's pause.
  for (int i = 0; i < workers; ++i) {
    asio::co_spawn(
        io_,
        [&]() -> awaitable<void> {
          asio::steady_timer pause(ex);
          for (int round = 0; round < kRounds; ++round) {
            ClientRequest req;
            req.url = origin_.Url("/wave?ms=200");
            auto resp = co_await transport_->RoundTrip(req);
            if (!resp) {
              ++failures;
              continue;
            }
            auto body = co_await ReadAll(*(*resp)->body);
            if (!body) ++failures;
            // The pause keeps a worker off its connection for a moment after each answer, so freed
            // connections must survive in the pool or be handed to waiting requests.
            pause.expires_after(pause_after);
            co_await pause.async_wait(asio::use_awaitable);
          }
          ++done;
        },
        asio::detached);
  }
  quarrow::testing::RunUntil(io_, [&] { return done == workers; });
  EXPECT_EQ(failures, 0);
  return accepted() - before;
}

// 2 × cap + 50 workers keep requests queued whenever a wave frees connections. Opening more than
// the cap in total would mean freed connections were closed and dialled again.
TEST_F(Http1Client, SustainedLoadAboveTheIdleSlotsOpensNoMoreThanTheCap) {
  // More requests than the per-origin cap: every connection that comes free goes to a queued
  // request, none is closed and redialled.
  const int opened = OpenedUnderWaves(2 * static_cast<int>(kMaxConnsPerHost) + 50,
                                      std::chrono::milliseconds(5));
  EXPECT_GT(opened, 0);
  EXPECT_LE(opened, static_cast<int>(kMaxConnsPerHost)) << "connections were closed and redialled";
}

// The worker count exceeds the idle slots by 60 yet stays below the cap, as the static_assert
// keeps. Connections freed beyond the idle slots must stay usable for the next wave 1 ms later, so
// no more than one connection per worker is opened.
TEST_F(Http1Client, BurstsBetweenTheIdleSlotsAndTheCapReuseTheirConnections) {
  // Fewer requests than the cap but more than the idle slots, and nobody waiting at the moment a
  // wave of answers frees the connections: the next wave, a moment later, still finds them.
  constexpr int kWorkers = static_cast<int>(kMaxIdleConnsPerHost) + 60;
  static_assert(kWorkers < static_cast<int>(kMaxConnsPerHost));
  const int opened = OpenedUnderWaves(kWorkers, std::chrono::milliseconds(1));
  EXPECT_GT(opened, 0);
  EXPECT_LE(opened, kWorkers) << "connections beyond the idle slots were closed and redialled";
}

TEST_F(Http1Client, TransparentGzipOnlyWhenTheRequestLeftEncodingOpen) {
  // 4096 copies of the 15-byte "quarrow-origin-", 61440 bytes.
  const std::string plain = [] {
    std::string s;
    for (int i = 0; i < 4 * 1024; ++i) s += "quarrow-origin-";
    return s;
  }();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool decoded;       // the transport asked for gzip and decoded it
    bool gzip_on_wire;  // the caller gets gzip bytes
  } cases[] = {
      {"no encoding chosen", {}, true, false},
      {"caller accepts gzip", {{"Accept-Encoding", "gzip"}}, false, true},
      {"caller accepts identity", {{"Accept-Encoding", "identity"}}, false, false},
      {"range request", {{"Range", "bytes=0-"}}, false, false},
  };
  for (const auto& c : cases) {
    net::http::Headers h;
    for (auto& [k, v] : c.headers) h.Add(k, v);
    auto f = Get("/gzip", h);
    ASSERT_TRUE(f.response && f.body) << c.name;
    auto& resp = **f.response;
    EXPECT_EQ(resp.uncompressed, c.decoded) << c.name;
    // When the transport decoded, it also removed Content-Encoding and Content-Length, since both
    // describe the gzip bytes rather than the body handed over.
    if (c.decoded) {
      EXPECT_EQ(*f.body, plain) << c.name;
      EXPECT_FALSE(resp.headers.Has("Content-Encoding")) << c.name;
      EXPECT_FALSE(resp.headers.Has("Content-Length")) << c.name;
    } else if (c.gzip_on_wire) {
      EXPECT_EQ(resp.headers.Get("Content-Encoding"), "gzip") << c.name;
      // A gzip stream always starts with these two magic bytes.
      EXPECT_EQ(f.body->substr(0, 2), "\x1f\x8b") << c.name;
    } else {
      EXPECT_EQ(*f.body, plain) << c.name;
    }
  }
  // The caller's headers are left alone, so a resent copy decides afresh.
  ClientRequest req;
  req.url = origin_.Url("/gzip");
  auto f = Fetch(req);
  ASSERT_TRUE(f.response);
  // Any Accept-Encoding the transport sent was added on its own copy, so the caller's request
  // object is unchanged.
  EXPECT_FALSE(req.headers.Has("Accept-Encoding"));
  // HEAD never asks for gzip.
  ClientRequest head;
  head.method = "HEAD";
  head.url = origin_.Url("/headers");
  auto hf = Fetch(head);
  ASSERT_TRUE(hf.response);
  EXPECT_FALSE((*hf.response)->uncompressed);
}

// The 301 is not followed; status and Location come back as the origin sent them.
TEST_F(Http1Client, RedirectIsReturnedAsItCame) {
  auto f = Get("/redirect");
  ASSERT_TRUE(f.response);
  EXPECT_EQ((*f.response)->status, 301);
  EXPECT_EQ((*f.response)->headers.Get("Location"), "/bytes/1");
}

// PUT with "Expect: 100-continue" and a 7-byte body. /echo lets the body through and returns it;
// /expect-reject answers 417 as the final status.
TEST_F(Http1Client, ExpectContinue) {
  for (const char* path : {"/echo", "/expect-reject"}) {
    ClientRequest req;
    req.method = "PUT";
    req.url = origin_.Url(path);
    req.headers.Set("Expect", "100-continue");
    req.body = std::make_unique<StringBody>("payload");
    req.content_length = 7;
    auto f = Fetch(req);
    ASSERT_TRUE(f.response) << path << ": " << f.response.error().Text();
    if (std::string(path) == "/echo") {
      EXPECT_EQ((*f.response)->status, 200);
      EXPECT_EQ(*f.body, "payload");
    } else {
      EXPECT_EQ((*f.response)->status, 417);
    }
  }
  // The connection that saw the refusal was not reused with a half-sent request on it.
  auto after = Get("/bytes/4");
  ASSERT_TRUE(after.response) << after.response.error().Text();
  EXPECT_EQ(*after.body, "quar");
}

TEST_F(Http1Client, DialErrorsCarryTheirKinds) {
  // A port nobody listens on: bind one, note it, release it.
  uint16_t closed_port;
  {
    // Port 0 lets the system pick a free port; the acceptor closes at the end of the block,
    // leaving the port unbound.
    asio::ip::tcp::acceptor a(io_, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    std::string url;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", ErrorKind::kRefused,
       "connection refused"},
      {"http://no-such-host.invalid/", ErrorKind::kDns, "no such host"},
  };
  const int64_t before = OpenUpstreamConnections();
  for (const auto& c : cases) {
    ClientRequest req;
    req.url = c.url;
    auto f = Fetch(req);
    ASSERT_FALSE(f.response) << c.url;
    EXPECT_EQ(f.response.error().kind(), c.kind) << f.response.error().Text();
    EXPECT_EQ(f.response.error().op(), "dial");
    EXPECT_NE(f.response.error().Text().find(c.text), std::string::npos)
        << f.response.error().Text();
  }
  // Failed dials leave the upstream connection count unchanged.
  EXPECT_EQ(OpenUpstreamConnections(), before);
}

TEST_F(Http1Client, ResponseHeaderTimeout) {
  // A 300 ms limit against an origin that waits 3000 ms before answering must fail with kTimeout.
  transport_->SetResponseHeaderTimeout(std::chrono::milliseconds(300));
  auto f = Get("/slow?ms=3000");
  ASSERT_FALSE(f.response);
  EXPECT_EQ(f.response.error().kind(), ErrorKind::kTimeout) << f.response.error().Text();
}

// The limit runs from each request's start on a reused connection too: the limit an earlier
// exchange set neither cuts a later one short nor closes the connection while it is idle.
TEST_F(Http1Client, ResponseHeaderTimeoutRunsFromEachRequest) {
  using std::chrono::milliseconds;
  // With a 1000 ms limit: the first exchange, a 700 ms sleep, then an answer 600 ms into the next
  // exchange. That is 1300 ms after the first start, so success shows the limit restarted.
  transport_->SetResponseHeaderTimeout(milliseconds(1000));
  auto first = Get("/conn");
  ASSERT_TRUE(first.response && first.body);
  std::this_thread::sleep_for(milliseconds(700));
  // Answered 600 ms into this exchange, past the first exchange's limit.
  auto slow = Get("/slow?ms=600");
  ASSERT_TRUE(slow.response) << slow.response.error().Text();
  std::this_thread::sleep_for(milliseconds(500));  // the slow exchange's limit passes, idle
  auto again = Get("/conn");
  ASSERT_TRUE(again.response && again.body);
  // The slow exchange's limit expired during the 500 ms sleep. An equal /conn body shows the same
  // connection survived while idle.
  EXPECT_EQ(*first.body, *again.body) << "the idle connection was closed";
  const auto start = std::chrono::steady_clock::now();
  auto late = Get("/slow?ms=5000");
  ASSERT_FALSE(late.response);
  EXPECT_EQ(late.response.error().kind(), ErrorKind::kTimeout) << late.response.error().Text();
  // The 5000 ms wait must still run the full 1000 ms limit from this request (900 ms allows for
  // slack), not an earlier request's leftover.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(900));
}

TEST_F(Http1Client, CancelledRequestFreesItsConnection) {
  const int64_t before = OpenUpstreamConnections();
  auto cancel = std::make_shared<net::http::CancelSignal>();
  ClientRequest req;
  req.url = origin_.Url("/slow?ms=5000");
  req.cancel = cancel;
  auto ex = io_.get_executor();
  // The timer shares `io_` with Fetch, so it fires 200 ms into the exchange while Fetch is running
  // the loop.
  asio::steady_timer timer(io_, std::chrono::milliseconds(200));
  timer.async_wait([&](boost::system::error_code) { cancel->Cancel(); });
  auto f = Fetch(req);
  ASSERT_FALSE(f.response);
  EXPECT_EQ(f.response.error().kind(), ErrorKind::kCanceled) << f.response.error().Text();
  EXPECT_EQ(OpenUpstreamConnections(), before);
  // Neither the global count nor the transport's count for this origin keeps the cancelled
  // connection.
  EXPECT_EQ(transport_->ConnCountForTest(ex, origin_.Url("/")), 0u);

  // Cancelled while the body streams: the half-read connection is closed, not pooled.
  auto cancel2 = std::make_shared<net::http::CancelSignal>();
  ClientRequest big;
  big.url = origin_.Url("/bytes/50000000");
  big.cancel = cancel2;
  // The first Read proves the body was streaming before the cancel. ReadAll after the cancel must
  // fail rather than finish the 50000000 bytes.
  auto read = RunOn<Result<std::string>>(io_, [&]() -> awaitable<Result<std::string>> {
    auto resp = co_await transport_->RoundTrip(big);
    if (!resp) co_return Fail(resp.error());
    char buf[1000];
    auto n = co_await (*resp)->body->Read(buf);
    if (!n) co_return Fail(n.error());
    cancel2->Cancel();
    co_return co_await ReadAll(*(*resp)->body);
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::kCanceled) << read.error().Text();
  // The count returning to its start shows the half-read connection was closed, not pooled.
  EXPECT_EQ(OpenUpstreamConnections(), before);
}

TEST(Http1Stale, IdleConnectionClosedByTheOriginIsReplacedOnUse) {
  // With "--idle 0.3" the origin drops connections idle for 0.3 s; the 0.8 s sleep below passes
  // that.
  PyOrigin origin({"--idle", "0.3"});
  asio::io_context io;
  auto t = TcpTransport::New(TransportOptions{});
  ASSERT_TRUE(t);
  auto get = [&]() {
    return RunOn<Result<std::string>>(io, [&]() -> awaitable<Result<std::string>> {
      ClientRequest req;
      req.url = origin.Url("/conn");
      auto resp = co_await (*t)->RoundTrip(req);
      if (!resp) co_return Fail(resp.error());
      co_return co_await ReadAll(*(*resp)->body);
    });
  };
  const int64_t before = OpenUpstreamConnections();
  auto first = get();
  ASSERT_TRUE(first);
  usleep(800 * 1000);  // the origin drops the idle connection meanwhile
  auto second = get();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(*first, *second);
  // Different /conn bodies show a new connection; a net rise of one shows the dropped one is no
  // longer counted.
  EXPECT_EQ(OpenUpstreamConnections(), before + 1);
}

TEST_F(Http1Client, ReusedConnectionDroppedAfterTheRequestRepeatsOnlySafeMethods) {
  // The origin reads the whole request on a reused connection and closes without a word: it may
  // have acted on it, so only a request that is harmless twice goes out again.
  struct Case {
    const char* method;
    // GET and HEAD are repeated once after the drop, so the origin counts 2; POST, PUT, PATCH and
    // DELETE reach it once and the round trip fails.
    int reached;  // times the origin took the request
  } cases[] = {{"GET", 2}, {"HEAD", 2}, {"POST", 1}, {"PUT", 1}, {"PATCH", 1}, {"DELETE", 1}};
  for (const auto& c : cases) {
    auto warm = Get("/conn");  // leaves an idle connection to reuse
    ASSERT_TRUE(warm.response && warm.body);
    ClientRequest req;
    req.method = c.method;
    req.url = origin_.Url("/drop");
    // The unsafe methods also get `get_body`, so a fresh body would be available. A count of 1
    // therefore shows the resend was withheld because of the method.
    if (std::string_view(c.method) != "GET" && std::string_view(c.method) != "HEAD") {
      req.body = std::make_unique<StringBody>("payload");
      req.content_length = 7;
      req.get_body = []() -> Result<std::unique_ptr<net::http::Body>> {
        return std::make_unique<StringBody>("payload");
      };
    }
    auto f = Fetch(req);
    EXPECT_FALSE(f.response) << c.method;
    // /dropped/<METHOD> returns how many times the origin took that method on /drop.
    auto count = Get(std::string("/dropped/") + c.method);
    ASSERT_TRUE(count.response && count.body) << c.method;
    EXPECT_EQ(*count.body, std::to_string(c.reached)) << c.method;
  }
}

// Building a trackedConn raises the count by one. Only the first Close lowers it; the second Close
// and the destructor leave it unchanged.
TEST(TrackedConn, ClosingTwiceLowersTheCountOnce) {
  asio::io_context io;
  const int64_t before = OpenUpstreamConnections();
  {
    trackedConn conn(std::make_unique<ClientTcpStream>(asio::ip::tcp::socket(io), "x:1"),
                     ConnCount());
    EXPECT_EQ(OpenUpstreamConnections(), before + 1);
    conn.Close();
    EXPECT_EQ(OpenUpstreamConnections(), before);
    conn.Close();
    EXPECT_EQ(OpenUpstreamConnections(), before);
  }
  EXPECT_EQ(OpenUpstreamConnections(), before);
}

}  // namespace
}  // namespace quarrow::net::client
