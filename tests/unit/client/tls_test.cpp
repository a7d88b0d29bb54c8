// The TLS transports: certificate checks, the server name override, and HTTP/2 with nghttpd.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/steady_timer.hpp>

#include "net/client/client_tcp_stream.h"
#include "net/client/tcp_transport.h"
#include "unit/client/support.h"

namespace quarrow::net::client {
namespace {

using quarrow::testing::ChildProcess;
using quarrow::testing::PyOrigin;
using quarrow::testing::ReadAll;
using quarrow::testing::RunOn;
using quarrow::testing::StringBody;
using quarrow::testing::TempDir;

struct Fetched {
  Result<std::unique_ptr<ClientResponse>> response;
  Result<std::string> body = std::string();
};

Fetched Fetch(asio::io_context& io, Transport& t, ClientRequest& request) {
  return RunOn<Fetched>(io, [&]() -> awaitable<Fetched> {
    auto response = co_await t.RoundTrip(request);
    Fetched f{std::move(response)};
    if (f.response) f.body = co_await ReadAll(*(*f.response)->body);
    co_return f;
  });
}

// Waits (bounded) until something accepts connections on the loopback port.
void WaitForTcp(asio::io_context& io, uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return;
    usleep(50 * 1000);
  }
}

std::shared_ptr<TcpTransport> NewTransport(TlsMode mode, std::string ca_file = {}) {
  TransportOptions o;
  o.tls = mode;
  if (!ca_file.empty()) o.ca_file = std::move(ca_file);
  auto t = TcpTransport::New(o);
  EXPECT_TRUE(t.has_value());
  return t ? *t : nullptr;
}

class TlsOrigin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_TRUE(quarrow::testing::MakeSelfSigned(dir_->path(), "origin.test"));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string cert() { return dir_->path() + "/cert.pem"; }
  static std::string key() { return dir_->path() + "/key.pem"; }
  static TempDir* dir_;
  asio::io_context io_;
};
TempDir* TlsOrigin::dir_ = nullptr;

TEST_F(TlsOrigin, VerifyingRejectsSelfSignedAndInsecureAccepts) {
  PyOrigin origin({"--cert", cert(), "--key", key()});
  origin.set_tls(true);
  const int64_t before = OpenUpstreamConnections();
  struct Case {
    const char* name;
    TlsMode mode;
    std::string ca_file;
    std::string server_name;
    bool ok;
  } cases[] = {
      {"system trust store", TlsMode::kVerify, "", "origin.test", false},
      {"insecure", TlsMode::kInsecure, "", "origin.test", true},
      {"trusted, right name", TlsMode::kVerify, cert(), "origin.test", true},
      {"trusted, wrong name", TlsMode::kVerify, cert(), "other.test", false},
  };
  for (const auto& c : cases) {
    auto t = NewTransport(c.mode, c.ca_file);
    ClientRequest req;
    req.url = origin.Url("/sni");
    req.tls_server_name = c.server_name;
    auto f = Fetch(io_, *t, req);
    EXPECT_EQ(f.response.has_value(), c.ok) << c.name;
    if (f.response) {
      EXPECT_EQ((*f.response)->status, 200) << c.name;
      EXPECT_EQ((*f.response)->proto, "HTTP/1.1") << c.name;
      // The override reached the origin as SNI.
      EXPECT_EQ(*f.body, c.server_name) << c.name;
    } else {
      EXPECT_EQ(f.response.error().kind(), ErrorKind::kTls) << f.response.error().Text();
    }
  }
  // Failed handshakes gave their connections back; the good ones sit idle in their pools.
  EXPECT_EQ(OpenUpstreamConnections(), before + 2);
}

TEST_F(TlsOrigin, MissingTrustBundleFailsOnlyVerifyingRequests) {
  PyOrigin origin({"--cert", cert(), "--key", key()});
  origin.set_tls(true);
  const std::string missing = dir_->path() + "/no-such-bundle.pem";
  for (TlsMode mode : {TlsMode::kVerify, TlsMode::kInsecure}) {
    auto t = NewTransport(mode, missing);  // built all the same
    ASSERT_TRUE(t);
    EXPECT_EQ(t->TrustError().has_value(), mode == TlsMode::kVerify);
    ClientRequest req;
    req.url = origin.Url("/sni");
    req.tls_server_name = "origin.test";
    auto f = Fetch(io_, *t, req);
    if (mode == TlsMode::kInsecure) {
      ASSERT_TRUE(f.response) << f.response.error().Text();
      EXPECT_EQ(*f.body, "origin.test");
      continue;
    }
    ASSERT_FALSE(f.response);
    EXPECT_EQ(f.response.error().kind(), ErrorKind::kTls);
    EXPECT_NE(f.response.error().Text().find(missing), std::string::npos)
        << f.response.error().Text();
  }
}

TEST_F(TlsOrigin, PlainTransportRefusesHttps) {
  auto t = NewTransport(TlsMode::kPlain);
  ClientRequest req;
  req.url = "https://127.0.0.1:1/";
  auto f = Fetch(io_, *t, req);
  ASSERT_FALSE(f.response);
}

// nghttpd serving a document root over TLS (it speaks HTTP/2 only).
class Http2Origin : public TlsOrigin {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempDir>();
    std::ofstream(root_->path() + "/small.txt") << "hello over h2";
    std::string big(8 << 20, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    std::ofstream(root_->path() + "/big.bin", std::ios::binary) << big;
    port_ = quarrow::testing::FreePort();
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nghttpd", "--echo-upload", "-d", root_->path(),
                                 "--address=127.0.0.1", std::to_string(port_), key(), cert()},
        false);
    WaitForPort();
    transport_ = NewTransport(TlsMode::kInsecure);
    transport_->SetResponseHeaderTimeout(std::chrono::seconds(30));
  }
  void WaitForPort() { WaitForTcp(io_, port_); }
  std::string Url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::unique_ptr<TempDir> root_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> server_;
  std::shared_ptr<TcpTransport> transport_;
};

TEST_F(Http2Origin, GetHeadAndUpload) {
  ClientRequest get;
  get.url = Url("/small.txt");
  auto f = Fetch(io_, *transport_, get);
  ASSERT_TRUE(f.response) << f.response.error().Text();
  EXPECT_EQ((*f.response)->proto, "HTTP/2.0");
  EXPECT_EQ((*f.response)->status, 200);
  EXPECT_EQ(*f.body, "hello over h2");

  ClientRequest head;
  head.method = "HEAD";
  head.url = Url("/small.txt");
  auto h = Fetch(io_, *transport_, head);
  ASSERT_TRUE(h.response);
  EXPECT_EQ(*h.body, "");

  ClientRequest missing;
  missing.url = Url("/nope");
  auto m = Fetch(io_, *transport_, missing);
  ASSERT_TRUE(m.response);
  EXPECT_EQ((*m.response)->status, 404);

  std::string payload(300000, 'u');
  for (bool known : {true, false}) {
    ClientRequest post;
    post.method = "POST";
    post.url = Url("/echo");
    post.body = std::make_unique<StringBody>(payload, 10000);
    post.content_length = known ? int64_t(payload.size()) : -1;
    auto p = Fetch(io_, *transport_, post);
    ASSERT_TRUE(p.response) << p.response.error().Text();
    ASSERT_TRUE(p.body) << p.body.error().Text();
    EXPECT_EQ(*p.body, payload) << "known length " << known;
  }
}

TEST_F(Http2Origin, ParallelRequestsShareOneConnection) {
  const int64_t before = OpenUpstreamConnections();
  ClientRequest first;
  first.url = Url("/small.txt");
  ASSERT_TRUE(Fetch(io_, *transport_, first).response);
  constexpr int kParallel = 30;
  int ok = 0, done = 0;
  for (int i = 0; i < kParallel; ++i) {
    asio::co_spawn(
        io_,
        [&]() -> awaitable<void> {
          ClientRequest req;
          req.url = Url(done % 2 ? "/big.bin" : "/small.txt");
          auto resp = co_await transport_->RoundTrip(req);
          if (resp) {
            auto body = co_await ReadAll(*(*resp)->body);
            if (body && (body->size() == 13 || body->size() == (8u << 20))) ++ok;
          }
          ++done;
        },
        asio::detached);
  }
  quarrow::testing::RunUntil(io_, [&] { return done == kParallel; });
  EXPECT_EQ(ok, kParallel);
  EXPECT_EQ(OpenUpstreamConnections(), before + 1);
}

TEST_F(Http2Origin, CancelledStreamIsResetAndTheConnectionStays) {
  const int64_t before = OpenUpstreamConnections();
  auto cancel = std::make_shared<net::http::CancelSignal>();
  ClientRequest req;
  req.url = Url("/big.bin");
  req.cancel = cancel;
  auto r = RunOn<Result<std::string>>(io_, [&]() -> awaitable<Result<std::string>> {
    auto resp = co_await transport_->RoundTrip(req);
    if (!resp) co_return Fail(resp.error());
    char buf[1000];
    auto n = co_await (*resp)->body->Read(buf);
    if (!n) co_return Fail(n.error());
    cancel->Cancel();
    co_return co_await ReadAll(*(*resp)->body);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled);
  // An abandoned body resets its stream too.
  {
    ClientRequest again;
    again.url = Url("/big.bin");
    auto dropped = RunOn<bool>(io_, [&]() -> awaitable<bool> {
      auto resp = co_await transport_->RoundTrip(again);
      co_return resp.has_value();
    });
    EXPECT_TRUE(dropped);
  }
  ClientRequest after;
  after.url = Url("/small.txt");
  auto f = Fetch(io_, *transport_, after);
  ASSERT_TRUE(f.response) << f.response.error().Text();
  EXPECT_EQ(*f.body, "hello over h2");
  EXPECT_EQ(OpenUpstreamConnections(), before + 1);
}

// nginx over HTTP/2 retiring each connection after a few requests (GOAWAY with the last stream it
// will process); streams above it were never processed and go out again on a new connection.
class RetiringHttp2Origin : public TlsOrigin {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempDir>();
    const std::string d = root_->path();
    std::ofstream(d + "/page.txt") << "page";
    port_ = quarrow::testing::FreePort();
    std::ofstream(d + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log;\nevents { worker_connections 256; }\n"
        << "http { access_log off; keepalive_requests 3;\n"
        << "  client_body_temp_path " << d << "/b; proxy_temp_path " << d << "/p;\n"
        << "  fastcgi_temp_path " << d << "/f; uwsgi_temp_path " << d << "/u; scgi_temp_path "
        << d << "/s;\n"
        << "  server { listen 127.0.0.1:" << port_ << " ssl http2; root " << d << ";\n"
        << "    ssl_certificate " << cert() << "; ssl_certificate_key " << key() << "; } }\n";
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c",
                                 d + "/nginx.conf"},
        false);
    WaitForTcp(io_, port_);
    transport_ = NewTransport(TlsMode::kInsecure);
  }

  std::unique_ptr<TempDir> root_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> server_;
  std::shared_ptr<TcpTransport> transport_;
};

TEST_F(RetiringHttp2Origin, StreamsTheOriginDidNotProcessAreSentAgain) {
  if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx not installed";
  // Waves of parallel requests, POSTs among them: each connection takes 3 and refuses the rest.
  constexpr int kWaves = 5, kParallel = 12;
  int ok = 0, done = 0, h2 = 0;
  std::vector<std::string> failures;
  for (int wave = 0; wave < kWaves; ++wave) {
    for (int i = 0; i < kParallel; ++i) {
      asio::co_spawn(
          io_,
          [&, i]() -> awaitable<void> {
            ClientRequest req;
            req.url = "https://127.0.0.1:" + std::to_string(port_) + "/page.txt";
            if (i % 3 == 0) {
              req.method = "POST";  // nginx answers 405 for a static file; it answers
              req.body = std::make_unique<StringBody>("form");
              req.content_length = 4;
              req.get_body = []() -> Result<std::unique_ptr<net::http::Body>> {
                return std::make_unique<StringBody>("form");
              };
            }
            auto resp = co_await transport_->RoundTrip(req);
            if (resp) {
              if ((*resp)->proto_major == 2) ++h2;
              auto body = co_await ReadAll(*(*resp)->body);
              if (body) {
                ++ok;
              } else {
                failures.push_back("body: " + body.error().Text());
              }
            } else {
              failures.push_back(resp.error().Text());
            }
            ++done;
          },
          asio::detached);
    }
    quarrow::testing::RunUntil(io_, [&] { return done == (wave + 1) * kParallel; });
  }
  std::string why;
  for (const auto& f : failures) why += f + "\n";
  EXPECT_EQ(ok, kWaves * kParallel) << why;
  EXPECT_EQ(h2, kWaves * kParallel);
}

}  // namespace
}  // namespace quarrow::net::client

namespace quarrow::net::client {
namespace {

// A worker's io_context going away closes its pooled connections, shared ones included, while
// their origin is still up.
TEST_F(Http2Origin, PoolsCloseWithTheirIoContext) {
  const int64_t before = OpenUpstreamConnections();
  {
    asio::io_context worker;
    // A first wave before the origin is known to speak HTTP/2 dials several connections.
    int done = 0, ok = 0;
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          worker,
          [&]() -> awaitable<void> {
            ClientRequest req;
            req.url = Url("/small.txt");
            auto resp = co_await transport_->RoundTrip(req);
            if (resp && (co_await ReadAll(*(*resp)->body))) ++ok;
            ++done;
          },
          asio::detached);
    }
    quarrow::testing::RunUntil(worker, [&] { return done == 4; });
    EXPECT_EQ(ok, 4);
    EXPECT_GT(OpenUpstreamConnections(), before);
  }
  EXPECT_EQ(OpenUpstreamConnections(), before);
}

// Our own HTTPS server as the HTTP/2 origin. Each body here is left to arrive in full, so its
// stream has ended, before it is read or dropped: the bytes it held must still be given back to
// the connection's receive window, or after 16 MiB the origin may send no more and the
// connection stalls for ever. 96 bodies of 256 KiB are 24 MiB; the exchanges run against a
// deadline so a stall ends as a failure.
TEST_F(TlsOrigin, BodiesReadOrDroppedAfterTheirStreamEndedKeepTheConnectionFlowing) {
  quarrow::testing::ToolOrigin origin(quarrow::testing::ToolOrigin::Kind::kHttps);
  ASSERT_NE(origin.port(), 0);
  auto t = NewTransport(TlsMode::kInsecure);
  const int64_t before = OpenUpstreamConnections();
  // Declared after the transport: a stalled exchange is destroyed with it, before the pool.
  asio::io_context io;
  constexpr int kExchanges = 96;
  constexpr size_t kSize = 256 << 10;
  const std::string url = "https://127.0.0.1:" + std::to_string(origin.port()) + "/bytes/" +
                          std::to_string(kSize);
  int finished = 0, read_in_full = 0;
  bool done = false;
  std::string failure;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        asio::steady_timer settle(io);
        for (int i = 0; i < kExchanges; ++i) {
          ClientRequest req;
          req.url = url;
          req.tls_server_name = "localhost";
          auto resp = co_await t->RoundTrip(req);
          if (!resp) {
            failure = resp.error().Text();
            co_return;
          }
          settle.expires_after(std::chrono::milliseconds(15));
          co_await settle.async_wait(asio::use_awaitable);
          if (i % 2 == 0) {
            auto body = co_await ReadAll(*(*resp)->body);
            if (body && body->size() == kSize) ++read_in_full;
          }
          ++finished;  // odd exchanges drop their body unread
        }
      },
      [&](std::exception_ptr) { done = true; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  io.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(finished, kExchanges) << (failure.empty() ? "stalled" : failure);
  EXPECT_EQ(read_in_full, kExchanges / 2);
  EXPECT_EQ(OpenUpstreamConnections(), before + 1);
}

// An origin whose response head carries a malformed status or Content-Length, or whose body falls
// short of its Content-Length before the connection closes: the exchange fails, whichever
// protocol carried it, instead of a response built on a misread number or cut short. The first
// case is well formed and shows the origin itself works.
TEST_F(TlsOrigin, MalformedStatusOrLengthFromTheOriginIsRefused) {
  struct Case {
    const char* status;
    const char* length;
    bool accepted;
  };
  const Case cases[] = {
      {"200", "5", true},    {"2x0", "5", false}, {"20", "5", false},
      {"2000", "5", false},  {"200", "5a", false}, {"200", "-5", false},
      {"200", "123456789012345678901234567890", false}, {"200", "0x5", false},
      {"200", "9", false},
  };
  for (const char* alpn : {"http/1.1", "h2"}) {
    for (const Case& c : cases) {
      ChildProcess origin({"/usr/bin/python3",
                           std::string(QUARROW_SOURCE_DIR) + "/tests/unit/client/hostile_origin.py",
                           "--cert", cert(), "--key", key(), "--alpn", alpn, "--status", c.status,
                           "--length", c.length});
      ASSERT_FALSE(origin.first_line().empty());
      auto t = NewTransport(TlsMode::kInsecure);
      ClientRequest req;
      req.url = "https://127.0.0.1:" + origin.first_line() + "/";
      auto f = Fetch(io_, *t, req);
      const bool accepted = f.response && f.body && *f.body == "hello";
      EXPECT_EQ(accepted, c.accepted)
          << alpn << " status " << c.status << " length " << c.length << ": "
          << (f.response ? (f.body ? "body " + *f.body : f.body.error().Text())
                         : f.response.error().Text());
      const int major = std::string_view(alpn) == "h2" ? 2 : 1;
      if (c.accepted && f.response) {
        EXPECT_EQ((*f.response)->proto_major, major);
      }
    }
  }
}

}  // namespace
}  // namespace quarrow::net::client
