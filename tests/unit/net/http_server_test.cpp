// The plain-HTTP server on a real loopback listener: time limits, listen failures, drain.
#include "net/server/http_server.h"
#include "net/state.h"
#include "net/http/prepared_fields.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace quarrow::net::server {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fixture that owns the Workers the server runs on, the server under test, and a separate
// io_context for the blocking client sockets.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(ServerTimeouts timeouts, net::http::Handler handler) {
    workers_.Start();
    ServerConfig config;
    config.timeouts = timeouts;
    config.handler = std::move(handler);
    // Port 0 lets the system choose a free port, which Connect reads back through port().
    server_ = std::make_unique<HttpServer>(workers_, HttpServerOptions{"127.0.0.1:0", config, {}});
    auto r = server_->Start();
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The server may be absent, as in the listen-failure test, or already shut down, so the result
  // is ignored. The workers stop only after the server is done with them.
  void TearDown() override {
    if (server_) (void)server_->Shutdown(Clock::now() + 2s);
    workers_.Stop();
  }

  // Client sockets run synchronously on client_io_, so no client code runs on the server's
  // workers.
  tcp::socket Connect() {
    tcp::socket s(client_io_);
    s.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    return s;
  }
  // Reads until the server closes; returns what arrived and how long it took.
  static std::pair<std::string, Clock::duration> ReadToEnd(tcp::socket& s) {
    // Callers start this right after writing, so took measures how long the server kept the
    // connection open.
    auto start = Clock::now();
    std::string out;
    char buf[65536];
    boost::system::error_code ec;
    // Any error ends the loop, the end of file from the server's close included.
    while (!ec) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
    }
    return {out, Clock::now() - start};
  }

  Workers workers_{1};
  std::unique_ptr<HttpServer> server_;
  asio::io_context client_io_;
};

// Arguments follow the field order of ServerTimeouts: header read, request read, write, idle.
ServerTimeouts Limits(std::chrono::milliseconds read_header, std::chrono::milliseconds read,
                      std::chrono::milliseconds write, std::chrono::milliseconds idle) {
  return ServerTimeouts{read_header, read, write, idle};
}

// Shared handler that answers 200 with the body hi and ignores the write result.
awaitable<void> Hello(net::http::Request&, net::http::ResponseWriter& w) {
  (void)co_await w.Write("hi");
}

TEST_F(HttpServerTest, IdleLimitClosesAKeepAliveConnection) {
  Start(Limits(5s, 5s, 5s, 300ms), &Hello);
  auto s = Connect();
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
  // After its answer the server waits on an idle keep-alive connection, which only the 300 ms idle
  // limit can close. took must therefore be at least 250 ms, a margin for timing, and well under
  // the 5 s limits.
  auto [reply, took] = ReadToEnd(s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nhi")) << reply;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 4s);  // the 5 s limits did not apply between requests
}

TEST_F(HttpServerTest, ReadLimitCoversTheWholeRequestBody) {
  std::atomic<int> kind{-1};
  Start(Limits(5s, 400ms, 5s, 5s),
        [&](net::http::Request& r, net::http::ResponseWriter& w) -> awaitable<void> {
          char buf[64];
          for (;;) {
            auto n = co_await r.body->Read(buf);
            if (!n) {
              kind = int(n.error().kind());
              break;
            }
            if (*n == 0) break;
          }
          w.WriteHeader(400);
        });
  auto s = Connect();
  asio::write(
      s, asio::buffer(std::string("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n")));
  // Sending one byte every 100 ms means 100 declared bytes would take about 10 s against a 400 ms
  // read limit. The loop ends once the handler records its read error, or after 30 bytes.
  for (int i = 0; i < 30 && kind < 0; ++i) {
    // The error_code overload keeps writes that fail after the server has closed from throwing.
    boost::system::error_code ec;
    asio::write(s, asio::buffer("x", 1), ec);  // a byte every 100 ms: too slow for 100 bytes
    std::this_thread::sleep_for(100ms);
  }
  // kind stays at -1 if the body read never failed, and this check then fails.
  EXPECT_EQ(kind.load(), int(ErrorKind::kTimeout));
}

TEST_F(HttpServerTest, WriteLimitCutsAClientThatStopsReading) {
  std::atomic<bool> failed{false};
  std::atomic<bool> timed_out{false};
  // BadTransitions is a running count, so it is compared with its value from before this test
  // rather than with zero.
  const uint64_t bad_before = BadTransitions();
  Start(Limits(5s, 5s, 500ms, 5s),
        [&](net::http::Request&, net::http::ResponseWriter& w) -> awaitable<void> {
          std::string chunk(1 << 16, 'x');
          for (int i = 0; i < 4096; ++i) {  // 256 MiB: more than any socket buffer holds
            auto r = co_await w.Write(chunk);
            if (!r) {
              timed_out = r.error().Is(ErrorKind::kTimeout);
              failed = true;
              co_return;
            }
          }
        });
  auto s = Connect();
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
  // Waits up to 10 s while the client never reads, so the socket buffers fill until a write stalls
  // past the 500 ms limit.
  for (int i = 0; i < 100 && !failed; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(failed.load());
  // The write pending when the limit struck fails as a timeout, and the link stays timed out
  // instead of making an impossible change to broken.
  EXPECT_TRUE(timed_out.load());
  EXPECT_EQ(BadTransitions(), bad_before);
}

TEST_F(HttpServerTest, HeaderLimitCutsSilentlyAndIdleConnectionsCloseOnShutdown) {
  Start(Limits(300ms, 5s, 5s, 5s), &Hello);
  auto slow = Connect();
  asio::write(slow, asio::buffer(std::string("GET / HTTP/1.1\r\nHo")));
  auto [reply, took] = ReadToEnd(slow);
  // The 300 ms header limit closes a half-sent request without sending any response bytes.
  EXPECT_EQ(reply, "");  // cut without an answer
  EXPECT_LT(took, 4s);

  auto idle = Connect();
  asio::write(idle, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
  char buf[256];
  // Reading the first response is enough; the connection then stays open and idle, left for
  // Shutdown to close.
  size_t n = idle.read_some(asio::buffer(buf));
  EXPECT_TRUE(std::string_view(buf, n).starts_with("HTTP/1.1 200"));
  // Shutdown must close that idle keep-alive connection before the 3 s deadline and report
  // success.
  auto r = server_->Shutdown(Clock::now() + 3s);
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_EQ(server_->active_connections(), 0u);
}

TEST_F(HttpServerTest, ListenFailureIsReturned) {
  asio::io_context io;
  // An acceptor on its own io_context holds a port, so the server's bind on that port fails.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = taken.local_endpoint().port();
  workers_.Start();
  ServerConfig config;
  config.handler = &Hello;
  // This server is a local, not server_, so TearDown never shuts it down.
  HttpServer server(workers_, {"127.0.0.1:" + std::to_string(port), config, {}});
  auto r = server.Start();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind:"),
            std::string::npos)
      << r.error().Text();
}

TEST_F(HttpServerTest, PortHeldByAnotherServerGroupIsReported) {
  // Every worker socket sets SO_REUSEPORT; a second group on the same port must not share it.
  Start(Limits(5s, 5s, 5s, 5s), &Hello);
  ServerConfig config;
  config.handler = &Hello;
  const std::string addr = "127.0.0.1:" + std::to_string(server_->port());
  // A second server on the same workers and the same address.
  HttpServer second(workers_, {addr, config, {}});
  auto r = second.Start();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("listen tcp " + addr + ": bind:"), std::string::npos)
      << r.error().Text();
  // The first one still answers.
  auto s = Connect();
  // Connection: close makes the server end the connection after this response, so ReadToEnd
  // returns.
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")));
  EXPECT_TRUE(ReadToEnd(s).first.ends_with("\r\n\r\nhi"));
}

TEST_F(HttpServerTest, AbortedResponseEndsWithoutItsFinalChunk) {
  // mode 0: aborted after a flush; 1: aborted with the body still held back; 2: a declared
  // length that is never reached.
  std::atomic<int> mode{0};
  std::atomic<bool> late_write_failed{false};
  Start(Limits(5s, 5s, 5s, 5s),
        [&](net::http::Request&, net::http::ResponseWriter& w) -> awaitable<void> {
          // A declared length of 100000 with only 1000 bytes written leaves the response short.
          if (mode == 2) w.Header().Set("Content-Length", "100000");
          (void)co_await w.Write(std::string(1000, 'x'));
          if (mode == 0) (void)co_await w.Flush();
          w.Abort();
          // A write after Abort must fail, and its result is stored inverted.
          late_write_failed = !co_await w.Write("more");
        });
  for (int m : {0, 1, 2}) {
    mode = m;
    late_write_failed = false;
    auto s = Connect();
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
    auto [reply, took] = ReadToEnd(s);  // the server closes the kept-alive connection
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << m << reply;
    EXPECT_NE(reply.find(std::string(1000, 'x')), std::string::npos) << m;
    // There is no terminating zero-size chunk, so a client can tell that the body was cut off.
    EXPECT_FALSE(reply.ends_with("0\r\n\r\n")) << m;
    EXPECT_EQ(reply.find("more"), std::string::npos) << m;
    // Without a declared length the response is chunked; with one, the handler's Content-Length
    // goes out as set.
    if (m == 2) {
      EXPECT_NE(reply.find("Content-Length: 100000\r\n"), std::string::npos) << reply;
    } else {
      EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << reply;
    }
    EXPECT_TRUE(late_write_failed.load()) << m;
    EXPECT_LT(took, 4s);
  }
}

// Prepared fields go out after the handler's own, replace those they say they replace, and their
// Content-Length frames the body; the connection stays usable for the next request.
TEST_F(HttpServerTest, PreparedFieldsJoinTheHandlersAndFrameTheBody) {
  // Built and sealed before the server starts, then shared by every response the handler writes.
  auto prepared = std::make_shared<net::http::PreparedFields>();
  prepared->Add("Content-Length", "5");
  prepared->Add("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
  prepared->Add("ETag", "\"v1\"");
  // Only Server is marked as replacing, so the handler's Server value is dropped while its X-Own
  // stays.
  prepared->Add("Server", "edge", /*replaces=*/true);
  prepared->Seal();
  Start(Limits(5s, 5s, 5s, 5s),
        [&](net::http::Request&, net::http::ResponseWriter& w) -> awaitable<void> {
          w.Header().Set("Server", "handler");
          w.Header().Set("X-Own", "1");
          w.WriteHeaderWith(203, prepared);
          (void)co_await w.Write("hello");
        });
  auto s = Connect();
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  // Three pipelined requests on one connection, the last asking to close, so three responses
  // arrive in one stream and the server then closes.
  asio::write(s, asio::buffer(request + request + "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto [reply, took] = ReadToEnd(s);
  // The handler's fields come first, then the prepared ones in order. ETag goes out as Etag, the
  // canonical spelling, and Content-Length comes last although it was added first.
  const std::string head =
      "HTTP/1.1 203 Non-Authoritative Information\r\n"
      "X-Own: 1\r\n"
      "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
      "Etag: \"v1\"\r\n"
      "Server: edge\r\n"
      "Content-Length: 5\r\n";
  // Connection: close appears only in the third response, after Content-Length.
  EXPECT_EQ(reply, head + "\r\nhello" + head + "\r\nhello" + head +
                       "Connection: close\r\n\r\nhello");
  EXPECT_LT(took, 4s);
}

TEST_F(HttpServerTest, MalformedChunkedBodyIs400AndClose) {
  // The handler fails the way the proxy does when the body cannot be read: a 500 of its own.
  Start(Limits(5s, 5s, 5s, 5s),
        [](net::http::Request& r, net::http::ResponseWriter& w) -> awaitable<void> {
          char buf[256];
          for (;;) {
            auto n = co_await r.body->Read(buf);
            if (!n) {
              // The handler answers 500 on a failed read, but every case below expects 400, so the
              // refusal must come from the server and not from this handler.
              w.WriteHeader(500);
              co_return;
            }
            if (*n == 0) break;
          }
          co_await w.Write("read");
        });
  // The bodies break the chunk framing itself: a size of 18 hex digits overflows 64 bits, and
  // 8000000000000000 is 2^63, one more than the largest int64.
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"size overflow", "fffffffffffffffff1\r\nab\r\n0\r\n\r\n"},
      {"size above int64", "8000000000000000\r\nab\r\n0\r\n\r\n"},
      {"negative size", "-2\r\nab\r\n0\r\n\r\n"},
      {"hex prefix", "0x2\r\nab\r\n0\r\n\r\n"},
      {"blank before size", " 2\r\nab\r\n0\r\n\r\n"},
      {"blank after size", "2 \r\nab\r\n0\r\n\r\n"},
      {"CR in extension", "2;a=b\rc\r\nab\r\n0\r\n\r\n"},
      {"Content-Length trailer", "2\r\nab\r\n0\r\nContent-Length: 5\r\n\r\n"},
  };
  // Each case gets a new connection, since every refusal closes the one it came on.
  for (const auto& c : cases) {
    auto s = Connect();
    asio::write(s, asio::buffer(head + c.body));
    auto [reply, took] = ReadToEnd(s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name << ": " << reply;
    // The 400 carries Connection: close and the server ends the connection, so ReadToEnd returns
    // well within the limits.
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << c.name << ": " << reply;
    EXPECT_LT(took, 4s) << c.name;
  }
  // A well-formed one still works.
  auto s = Connect();
  // A chunk extension and a trailer other than Content-Length are accepted.
  asio::write(s, asio::buffer(head + "2;x=1\r\nab\r\n0\r\nChecksum: 1\r\n\r\n"));
  char buf[256];
  // A single read is used because this connection is kept alive, and ReadToEnd would wait for the
  // idle limit.
  size_t n = s.read_some(asio::buffer(buf));
  EXPECT_TRUE(std::string_view(buf, n).starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace quarrow::net::server
