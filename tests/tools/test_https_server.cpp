// The HTTPS (or plain HTTP) server platform with a fixed test handler, for integration tests and
// benchmarks, until the process entry wires the real request pipeline.
//
//   test_https_server --addr :8443 --cert a.test=a.crt,a.key --cert '*.b.test=b.crt,b.key'
//                     [--challenge a.test=c.crt,c.key] [--plain] [--workers N] [--grace 10s]
//                     [--read-header 10s] [--read 60s] [--write 60s] [--idle 120s]
//                     [--max-header-bytes N] [--debug]
//   test_https_server --addr :8080 --redirect-https-port 8443 [--not-ready]
//                     [--http-challenge TOKEN=VALUE]     (the plain-HTTP redirect server)
//
// Routes: /sleep?ms=N, /large?bytes=N, /bytes/N (as the HTTP/3 test server), /fail, /fail-late
// (fails after 1000 bytes), /cancel (waits for the client to leave), /ws (101 then raw echo),
// /fixed (tiny fixed body), anything else echoes method, path, query and body.
// Prints "listening on <port>" once ready; SIGTERM/SIGINT stop it gracefully.
#include <openssl/pem.h>

#include <malloc.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "logger/logger.h"
#include "net/http2/server.h"
#include "net/router.h"
#include "net/server/http_server.h"
#include "net/server/protocols.h"
#include "net/server/workers.h"
#include "net/tls/server_context.h"
#include "redirect/redirect.h"

using namespace quarrow;
using namespace std::chrono_literals;

namespace {

using CertMap = std::map<std::string, std::shared_ptr<const net::tls::CertifiedKey>, std::less<>>;

std::string ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::shared_ptr<const net::tls::CertifiedKey> LoadPair(const std::string& crt,
                                                       const std::string& key) {
  auto ck = std::make_shared<net::tls::CertifiedKey>();
  std::string crt_pem = ReadFile(crt), key_pem = ReadFile(key);
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(crt_pem.data(), int(crt_pem.size())));
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    uint8_t* der = nullptr;
    int len = i2d_X509(x, &der);
    ck->chain.emplace_back(CRYPTO_BUFFER_new(der, size_t(len), nullptr));
    OPENSSL_free(der);
    if (!ck->leaf) {
      ck->leaf.reset(x);
    } else {
      X509_free(x);
    }
  }
  ERR_clear_error();
  bssl::UniquePtr<BIO> kbio(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  ck->key.reset(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  if (ck->chain.empty() || !ck->key) throw std::runtime_error("bad certificate or key " + crt);
  return ck;
}

// "name=crt,key"
void AddCert(CertMap& map, const std::string& arg) {
  size_t eq = arg.find('='), comma = arg.find(',');
  if (eq == std::string::npos || comma == std::string::npos) throw std::runtime_error(arg);
  map[arg.substr(0, eq)] = LoadPair(arg.substr(eq + 1, comma - eq - 1), arg.substr(comma + 1));
}

const CertMap::mapped_type* Lookup(const CertMap& map, std::string_view name) {
  if (auto it = map.find(name); it != map.end()) return &it->second;
  if (size_t dot = name.find('.'); dot != std::string_view::npos) {
    std::string wildcard = "*" + std::string(name.substr(dot));
    if (auto it = map.find(wildcard); it != map.end()) return &it->second;
  }
  // Benchmarks address the server by IP; "default" answers any other name there.
  if (auto it = map.find("default"); it != map.end()) return &it->second;
  return nullptr;
}

std::chrono::nanoseconds ParseDuration(const std::string& text) {
  double v = std::stod(text);
  if (text.ends_with("ms")) return std::chrono::nanoseconds(int64_t(v * 1e6));
  if (text.ends_with("s")) return std::chrono::nanoseconds(int64_t(v * 1e9));
  throw std::runtime_error("bad duration " + text);
}

int64_t QueryInt(std::string_view query, std::string_view key, int64_t fallback) {
  std::string prefix = std::string(key) + "=";
  size_t at = query.find(prefix);
  if (at == std::string_view::npos) return fallback;
  int64_t v = fallback;
  auto rest = query.substr(at + prefix.size());
  std::from_chars(rest.data(), rest.data() + rest.size(), v);
  return v;
}

awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<void> Echo(net::http::Request& r, net::http::ResponseWriter& w) {
  std::string body;
  if (r.body) {
    char buf[16384];
    for (;;) {
      auto n = co_await r.body->Read(buf);
      if (!n) {
        w.WriteHeader(400);
        (void)co_await w.Write("bad body: " + n.error().Text());
        co_return;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
  }
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("X-Body-Length", std::to_string(body.size()));
  std::string text = "method=" + r.method + " path=" + r.path + " query=" + r.raw_query +
                     " host=" + r.host + " sni=" + r.tls_server_name +
                     " tls=" + (r.is_tls ? "1" : "0") + " proto=" + std::to_string(r.proto_major) +
                     "\n" + body;
  (void)co_await w.Write(text);
}

awaitable<void> Handle(net::http::Request& r, net::http::ResponseWriter& w) {
  if (r.path == "/heap") {
    // Heap bytes in use, for measuring what an idle connection costs.
    (void)co_await w.Write(std::to_string(mallinfo2().uordblks) + "\n");
  } else if (r.path == "/fixed") {
    w.Header().Set("Content-Type", "text/plain");
    (void)co_await w.Write("hello world\n");
  } else if (r.path == "/sleep") {
    co_await Sleep(std::chrono::milliseconds(QueryInt(r.raw_query, "ms", 1000)));
    (void)co_await w.Write("slept\n");
  } else if (r.path.starts_with("/bytes/")) {
    // The HTTP/3 test server's route, byte for byte: one origin address can then be reached
    // over either transport with the same answers.
    size_t total = 0;
    std::from_chars(r.path.data() + 7, r.path.data() + r.path.size(), total);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(total));
    constexpr size_t kChunk = 16 << 10;
    static const std::string block = [] {
      std::string b(kChunk + 26, '\0');
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 26);
      return b;
    }();
    for (size_t sent = 0; sent < total;) {
      size_t n = std::min(kChunk, total - sent);
      if (!co_await w.Write(std::string_view(block).substr(sent % 26, n))) co_return;
      sent += n;
    }
  } else if (r.path == "/large") {
    int64_t left = QueryInt(r.raw_query, "bytes", 1 << 20);
    std::string chunk(16384, 'x');
    while (left > 0) {
      size_t n = size_t(std::min<int64_t>(left, int64_t(chunk.size())));
      if (!co_await w.Write(std::string_view(chunk.data(), n))) co_return;
      left -= int64_t(n);
    }
  } else if (r.path == "/fail") {
    throw std::runtime_error("test handler failure");
  } else if (r.path == "/fail-late") {
    // Part of the body is out when the handler fails: the client must see a broken response.
    (void)co_await w.Write(std::string(1000, 'x'));
    (void)co_await w.Flush();
    throw std::runtime_error("test handler failure after the status");
  } else if (r.path == "/cancel") {
    auto cancel = r.cancel;
    for (int i = 0; i < 300 && !cancel->Cancelled(); ++i) co_await Sleep(100ms);
    std::printf("request %s\n", cancel->Cancelled() ? "cancelled" : "not cancelled");
    std::fflush(stdout);
  } else if (r.path == "/ws") {
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Upgrade", std::string(r.headers.Get("Upgrade")));
    w.WriteHeader(101);
    auto stream = co_await w.Hijack();
    if (!stream) co_return;
    char buf[4096];
    for (;;) {
      auto n = co_await (*stream)->ReadSome(buf);
      if (!n) break;
      asio::const_buffer b(buf, *n);
      if (!co_await (*stream)->WriteAll({&b, 1})) break;
    }
    (*stream)->Close();
  } else {
    co_await Echo(r, w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = ":8443";
  CertMap certs, challenges;
  bool plain = false, debug = false, ready = true, no_h2 = false;
  std::string redirect_https_port;
  std::map<std::string, std::string, std::less<>> http_challenges;
  size_t workers_count = 0;
  auto grace = 10s;
  net::server::ServerConfig config;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
        return argv[++i];
      };
      if (a == "--addr")
        addr = next();
      else if (a == "--cert")
        AddCert(certs, next());
      else if (a == "--challenge")
        AddCert(challenges, next());
      else if (a == "--plain")
        plain = true;
      else if (a == "--redirect-https-port")
        redirect_https_port = next();
      else if (a == "--not-ready")
        ready = false;
      else if (a == "--http-challenge") {
        std::string v = next();
        size_t eq = v.find('=');
        http_challenges[v.substr(0, eq)] = v.substr(eq + 1);
      } else if (a == "--no-h2")
        no_h2 = true;
      else if (a == "--debug")
        debug = true;
      else if (a == "--workers")
        workers_count = std::stoul(next());
      else if (a == "--grace")
        grace = std::chrono::duration_cast<std::chrono::seconds>(ParseDuration(next()));
      else if (a == "--read-header")
        config.timeouts.read_header = ParseDuration(next());
      else if (a == "--read")
        config.timeouts.read = ParseDuration(next());
      else if (a == "--write")
        config.timeouts.write = ParseDuration(next());
      else if (a == "--idle")
        config.timeouts.idle = ParseDuration(next());
      else if (a == "--max-header-bytes")
        config.max_header_bytes = std::stoul(next());
      else
        throw std::runtime_error("unknown argument " + a);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test_https_server: %s\n", e.what());
    return 2;
  }
  logger::InitLogger(debug);
  config.handler = net::MakeRouter(&Handle);
  if (!no_h2) {
    net::server::RegisterProtocolServer(
        net::tls::kAlpnH2,
        [](std::unique_ptr<net::http::Stream> stream, net::server::ConnectionInfo info,
           const net::server::ServerConfig& config, net::server::DrainSignal& drain) {
          return net::http2::ServeHttp2(std::move(stream), std::move(info), config, drain);
        });
  }

  net::server::HttpServerOptions options{addr, config, nullptr};
  if (!plain && redirect_https_port.empty()) {
    net::tls::ContextOptions tls;
    for (auto& p : net::tls::TcpAlpnProtocols()) {
      if (p == net::tls::kAlpnH2 && !net::server::FindProtocolServer(p)) continue;
      tls.alpn.push_back(p);
    }
    tls.selector = [&](const net::tls::ClientHello& hello) -> Result<net::tls::CertificateChoice> {
      for (auto p : hello.alpn) {
        if (p != net::tls::kAlpnAcme) continue;
        if (auto* c = Lookup(challenges, hello.server_name)) {
          return net::tls::CertificateChoice{*c, true};
        }
        break;
      }
      if (auto* c = Lookup(certs, hello.server_name)) return net::tls::CertificateChoice{*c, false};
      return Fail("no certificate for " + std::string(hello.server_name));
    };
    auto ctx = net::tls::MakeServerContext(std::move(tls));
    if (!ctx) {
      std::fprintf(stderr, "TLS context: %s\n", ctx.error().Text().c_str());
      return 1;
    }
    options.tls = net::server::ShareContext(std::move(*ctx));
  }

  std::signal(SIGPIPE, SIG_IGN);
  net::server::Workers workers(workers_count);
  workers.Start();
  std::unique_ptr<net::server::HttpServer> owned;
  if (redirect_https_port.empty()) {
    owned = std::make_unique<net::server::HttpServer>(workers, std::move(options));
  } else {
    auto port = net::server::SplitListenAddress(addr);
    owned = redirect::NewRedirectServer(
        workers, std::to_string(port ? port->second : 0), redirect_https_port, config.timeouts,
        [ready] { return ready; },
        [&](std::string_view token) -> std::optional<std::string> {
          auto it = http_challenges.find(token);
          if (it == http_challenges.end()) return std::nullopt;
          return it->second;
        });
  }
  net::server::HttpServer& server = *owned;
  if (auto r = server.Start(); !r) {
    std::printf("HTTPS server error: %s\n", r.error().Text().c_str());
    std::fflush(stdout);
    return 1;
  }
  std::printf("listening on %u with %zu workers\n", unsigned(server.port()), workers.size());
  std::fflush(stdout);

  asio::io_context signals_io;
  asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  signals_io.run();

  std::printf("Shutting down servers...\n");
  std::fflush(stdout);
  if (auto r = server.Shutdown(std::chrono::steady_clock::now() + grace); !r) {
    std::printf("HTTPS server shutdown error: %s\n", r.error().Text().c_str());
  }
  std::printf("Servers stopped\n");
  std::fflush(stdout);
  workers.Stop();
  return 0;
}
