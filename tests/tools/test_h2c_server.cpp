// A cleartext HTTP/2 server (prior knowledge) with a fixed set of test endpoints, for driving the
// HTTP/2 codec with real clients without TLS in between.
//
//   test_h2c_server [--port N] [--idle-ms N] [--read-header-ms N] [--read-ms N] [--write-ms N]
//                   [--max-header-bytes N]
//
// Prints "listening <port>" once it accepts. SIGTERM or SIGINT starts a graceful stop: no new
// connections, GOAWAY on the open ones, exit once they have closed (at most 10 s).
//
// Endpoints:
//   /echo            the request body back, request facts in X-* response fields
//   /bytes/N         N bytes of the pattern i % 251, streamed in 64 KiB writes
//   /upload          "bytes=N sha256=HEX" of the request body (?delay_ms=D pauses per 64 KiB)
//   /slow?ms=N       answers after N ms; logs "started /slow", and "cancelled /slow" when
//                    the client leaves first
//   /trailers        body, then trailers; request trailers echoed as X-Echo-* trailers
//   /throw           the handler throws before writing; /throw-late throws after a flush
//   anything else    "hello h2"
#include <openssl/sha.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>

#include "net/asio.h"
#include "net/http2/server.h"
#include "net/server/tcp_stream.h"
#include "net/server/workers.h"

using namespace quarrow;
using asio::ip::tcp;

namespace {

int64_t QueryInt(std::string_view query, std::string_view key, int64_t fallback) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
      int64_t v = fallback;
      auto text = pair.substr(key.size() + 1);
      std::from_chars(text.data(), text.data() + text.size(), v);
      return v;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return fallback;
}

awaitable<void> SleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

awaitable<void> Echo(net::http::Request& req, net::http::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("X-Method", req.method);
  h.Set("X-Target", req.target);
  h.Set("X-Path", req.path);
  h.Set("X-Query", req.raw_query);
  h.Set("X-Host", req.host);
  h.Set("X-Remote-Addr", req.remote_addr);
  h.Set("X-Proto", std::to_string(req.proto_major) + "." + std::to_string(req.proto_minor));
  h.Set("X-Content-Length", std::to_string(req.content_length));
  h.Set("X-Has-Body", req.body ? "1" : "0");
  h.Set("X-Cookie", req.headers.Get("Cookie"));
  h.Set("X-User-Agent", req.headers.Get("User-Agent"));
  h.Set("Connection", "keep-alive");  // must not reach the wire in HTTP/2
  w.WriteHeader(200);
  if (!req.body) co_return;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = co_await req.body->Read(buf);
    if (!n || *n == 0) co_return;
    if (!co_await w.Write(std::string_view(buf.data(), *n))) co_return;
  }
}

awaitable<void> Bytes(net::http::Request& req, net::http::ResponseWriter& w, int64_t total) {
  static const std::string chunk = [] {
    std::string s(251 * 256, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char(i % 251);
    return s;
  }();
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Length", std::to_string(total));
  while (total > 0) {
    size_t n = size_t(std::min<int64_t>(total, int64_t(chunk.size())));
    auto r = co_await w.Write(std::string_view(chunk.data(), n));
    if (!r) {
      std::fprintf(stderr, "bytes: write failed: %s\n", r.error().Text().c_str());
      co_return;
    }
    total -= int64_t(n);
  }
  (void)req;
}

awaitable<void> Upload(net::http::Request& req, net::http::ResponseWriter& w) {
  auto delay = std::chrono::milliseconds(QueryInt(req.raw_query, "delay_ms", 0));
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  int64_t total = 0;
  std::string buf(64 * 1024, '\0');
  while (req.body) {
    auto n = co_await req.body->Read(buf);
    if (!n) {
      w.WriteHeader(400);
      co_await w.Write("body: " + n.error().Text() + "\n");
      co_return;
    }
    if (*n == 0) break;
    SHA256_Update(&ctx, buf.data(), *n);
    total += int64_t(*n);
    if (delay.count() > 0) co_await SleepFor(delay);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &ctx);
  co_await w.Write("bytes=" + std::to_string(total) + " sha256=" + Hex(digest, sizeof digest) +
                   "\n");
}

awaitable<void> Slow(net::http::Request& req, net::http::ResponseWriter& w) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::milliseconds(QueryInt(req.raw_query, "ms", 1000)));
  auto sub = req.cancel->OnCancel([&timer] { timer.cancel(); });
  std::fprintf(stderr, "started /slow\n");
  boost::system::error_code ec;
  if (!req.cancel->Cancelled()) {
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (req.cancel->Cancelled()) {
    std::fprintf(stderr, "cancelled /slow\n");
    co_return;
  }
  co_await w.Write("slow done\n");
}

awaitable<void> Trailers(net::http::Request& req, net::http::ResponseWriter& w) {
  int64_t total = 0;
  std::string buf(16 * 1024, '\0');
  while (req.body) {
    auto n = co_await req.body->Read(buf);
    if (!n || *n == 0) break;
    total += int64_t(*n);
  }
  co_await w.Write("body with trailers\n");
  w.Trailers().Set("X-Body-Bytes", std::to_string(total));
  if (req.body && req.body->Trailers()) {
    for (const auto& f : *req.body->Trailers()) w.Trailers().Add("X-Echo-" + f.name, f.value);
  }
}

awaitable<void> Route(net::http::Request& req, net::http::ResponseWriter& w) {
  std::string_view path = req.path;
  if (path == "/echo") co_return co_await Echo(req, w);
  if (path.substr(0, 7) == "/bytes/") {
    int64_t n = 0;
    std::from_chars(path.data() + 7, path.data() + path.size(), n);
    co_return co_await Bytes(req, w, n);
  }
  if (path == "/upload") co_return co_await Upload(req, w);
  if (path == "/slow") co_return co_await Slow(req, w);
  if (path == "/trailers") co_return co_await Trailers(req, w);
  if (path == "/throw") throw std::runtime_error("test handler failure");
  if (path == "/throw-late") {
    co_await w.Write("partial");
    co_await w.Flush();
    co_await SleepFor(std::chrono::milliseconds(50));
    throw std::runtime_error("test handler failure after the headers");
  }
  co_await w.Write("hello h2\n");
}

std::chrono::nanoseconds Millis(const char* text) {
  return std::chrono::milliseconds(std::atoll(text));
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  net::server::ServerConfig config;
  config.handler = Route;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--port")
      port = std::atoi(argv[i + 1]);
    else if (flag == "--idle-ms")
      config.timeouts.idle = Millis(argv[i + 1]);
    else if (flag == "--read-header-ms")
      config.timeouts.read_header = Millis(argv[i + 1]);
    else if (flag == "--read-ms")
      config.timeouts.read = Millis(argv[i + 1]);
    else if (flag == "--max-header-bytes")
      config.max_header_bytes = size_t(std::atoll(argv[i + 1]));
    else if (flag == "--write-ms")
      config.timeouts.write = Millis(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }

  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  net::server::DrainSignal drain;
  int active = 0;

  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          boost::system::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          net::server::ConnectionInfo info;
          info.remote_addr = net::server::FormatEndpoint(socket.remote_endpoint(ignored));
          info.alpn = "h2c";
          ++active;
          asio::co_spawn(
              io,
              [&, socket = std::move(socket), info]() mutable -> awaitable<void> {
                co_await net::http2::ServeHttp2(
                    std::make_unique<net::server::TcpStream>(std::move(socket)), std::move(info),
                    config, drain);
                --active;
              },
              asio::detached);
        }
      },
      asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    std::printf("draining %d\n", active);
    std::fflush(stdout);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    drain.Cancel();
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (active > 0 && std::chrono::steady_clock::now() < deadline) {
            co_await SleepFor(std::chrono::milliseconds(20));
          }
          std::printf("stopped %d\n", active);
          std::fflush(stdout);
          io.stop();
        },
        asio::detached);
  });

  std::printf("listening %d\n", int(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  io.run();
  return 0;
}
