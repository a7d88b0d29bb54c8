// A stand-alone HTTP/3 server for the integration tests: the real Http3Server on its own worker
// threads, certificates from the command line, and a fixed handler.
//
//   test_h3_server --cert localhost=a.crt,a.key --cert vm=b.crt,b.key [--port 0] [--workers 2]
//                  [--idle-timeout-ms N] [--handshake-timeout-ms N] [--retry-always]
//                  [--response-buffer BYTES] [--max-streams N]
//
// Prints "listening <port>" once bound. Routes:
//   /bytes/N   N bytes of a fixed pattern (byte i is 'a' + i % 26), streamed in 16 KiB writes
//   /upload    reads the whole body, answers "<bytes> <sha256 hex>"
//   /upload-paced  the same, reading 64 KiB every 2 ms, plus "<rss KiB before> <peak rss KiB>"
//   /slow/MS   answers "slow" after MS milliseconds
//   /abort     1000 bytes, then the response is aborted (the stream is reset)
//   /length/V  "hello" under the header "Content-Length: V", whatever V is
//   /pseudo-trailer  "hello", then trailers holding a pseudo-field (":bad")
//   /prepared[-late]  "hello" under fields of its own and prepared ones (see preparedFields), the
//              prepared ones given with the status, or after it for -late
//   otherwise  "hello <server name> <path>"
// SIGTERM or SIGINT stops the server gracefully (5 s deadline) and exits 0.
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "logger/logger.h"
#include "net/http/prepared_fields.h"
#include "net/http3/server.h"

using namespace quarrow;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::shared_ptr<const net::tls::CertifiedKey> LoadCertificate(const std::string& crt,
                                                              const std::string& key) {
  auto out = std::make_shared<net::tls::CertifiedKey>();
  std::string pem = ReadFile(crt);
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    uint8_t* der = nullptr;
    int len = i2d_X509(x, &der);
    out->chain.emplace_back(CRYPTO_BUFFER_new(der, static_cast<size_t>(len), nullptr));
    OPENSSL_free(der);
    if (!out->leaf) {
      out->leaf.reset(x);
    } else {
      X509_free(x);
    }
  }
  ERR_clear_error();
  std::string key_pem = ReadFile(key);
  bssl::UniquePtr<BIO> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  out->key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (out->chain.empty() || !out->key) return nullptr;
  return out;
}

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status, in KiB.
long ResidentKib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

std::string Pattern(size_t offset, size_t len) {
  std::string out(len, '\0');
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<char>('a' + (offset + i) % 26);
  return out;
}

// X-Replaced replaces the handler's own, X-Added joins its X-Added, and Connection is one that
// no HTTP/3 section may carry.
std::shared_ptr<const net::http::PreparedFields> preparedFields() {
  auto f = std::make_shared<net::http::PreparedFields>();
  f->Add("X-Replaced", "prepared", /*replaces=*/true);
  f->Add("X-Added", "prepared");
  f->Add("Connection", "close", /*replaces=*/true);
  f->Seal();
  return f;
}

awaitable<void> Handle(net::http::Request& req, net::http::ResponseWriter& w) {
  std::string_view path = req.path;
  if (path.starts_with("/bytes/")) {
    size_t total = 0;
    std::from_chars(path.data() + 7, path.data() + path.size(), total);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(total));
    w.WriteHeader(200);
    constexpr size_t kChunk = 16 << 10;
    // Built once: a benchmark measures the transport, not this loop.
    static const std::string block = Pattern(0, kChunk + 26);
    for (size_t sent = 0; sent < total;) {
      size_t n = std::min(kChunk, total - sent);
      if (!co_await w.Write(std::string_view(block).substr(sent % 26, n))) co_return;
      sent += n;
    }
    co_return;
  }
  if (path == "/upload" || path == "/upload-paced") {
    // The paced variant reads slowly, so the client outruns it and flow control must hold it
    // back; it also reports this process's resident memory before and at its peak.
    bool paced = path == "/upload-paced";
    long rss_before = ResidentKib("VmRSS:");
    asio::steady_timer pace(co_await asio::this_coro::executor);
    SHA256_CTX sha;
    SHA256_Init(&sha);
    size_t total = 0;
    std::vector<char> buf(64 << 10);
    if (req.body) {
      for (;;) {
        Result<size_t> n = co_await req.body->Read(buf);
        if (!n) {
          w.WriteHeader(400);
          co_return;
        }
        if (*n == 0) break;
        SHA256_Update(&sha, buf.data(), *n);
        total += *n;
        if (paced) {
          pace.expires_after(std::chrono::milliseconds(2));
          boost::system::error_code ec;
          co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      }
    }
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &sha);
    std::string hex;
    for (uint8_t b : digest) {
      static const char kDigits[] = "0123456789abcdef";
      hex.push_back(kDigits[b >> 4]);
      hex.push_back(kDigits[b & 15]);
    }
    std::string answer = std::to_string(total) + " " + hex;
    if (paced) {
      answer += " " + std::to_string(rss_before) + " " + std::to_string(ResidentKib("VmHWM:"));
    }
    co_await w.Write(answer + "\n");
    co_return;
  }
  if (path.starts_with("/length/")) {
    // A hostile origin: "hello" under whatever Content-Length the path names, sent verbatim.
    w.Header().Set("Content-Length", std::string(path.substr(8)));
    w.WriteHeader(200);
    co_await w.Write("hello");
    co_return;
  }
  if (path == "/pseudo-trailer") {
    // A hostile origin: pseudo-fields belong in no trailer section.
    w.Trailers().Set(":bad", "1");
    co_await w.Write("hello");
    co_return;
  }
  if (path == "/prepared" || path == "/prepared-late") {
    w.Header().Set("X-Kept", "own");
    w.Header().Set("X-Replaced", "own");
    w.Header().Set("X-Added", "own");
    if (path == "/prepared-late") w.WriteHeader(203);
    w.WriteHeaderWith(200, preparedFields());
    co_await w.Write("hello");
    co_return;
  }
  if (path == "/fields") {
    // The request's fields as they arrived, one "Name: value" a line.
    std::string out;
    for (const auto& f : req.headers) out += f.name + ": " + f.value + "\n";
    co_await w.Write(out);
    co_return;
  }
  if (path == "/abort") {
    // Part of the body, then the response is given up: the client must see a reset stream.
    (void)co_await w.Write(std::string(1000, 'x'));
    (void)co_await w.Flush();
    w.Abort();
    co_return;
  }
  if (path.starts_with("/slow/")) {
    int ms = 0;
    std::from_chars(path.data() + 6, path.data() + path.size(), ms);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(ms));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await w.Write("slow\n");
    co_return;
  }
  w.Header().Set("Content-Type", "text/plain");
  co_await w.Write("hello " + req.tls_server_name + " " + req.path + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  logger::InitLogger(std::getenv("DEBUG") != nullptr &&
                     std::string(std::getenv("DEBUG")) == "true");
  uint16_t port = 0;
  size_t workers = 2;
  net::server::ServerConfig config;
  net::http3::Http3Options options;
  std::map<std::string, std::shared_ptr<const net::tls::CertifiedKey>> certs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--port") {
      port = static_cast<uint16_t>(std::stoi(next()));
    } else if (arg == "--workers") {
      workers = std::stoul(next());
    } else if (arg == "--idle-timeout-ms") {
      config.timeouts.idle = std::chrono::milliseconds(std::stoi(next()));
    } else if (arg == "--handshake-timeout-ms") {
      config.timeouts.read_header = std::chrono::milliseconds(std::stoi(next()));
    } else if (arg == "--max-streams") {
      options.max_streams_per_connection = std::stoul(next());
    } else if (arg == "--response-buffer") {
      options.max_response_buffer = std::stoul(next());
    } else if (arg == "--retry-always") {
      options.retry_above_handshakes = 0;
    } else if (arg == "--cert") {
      std::string cert_arg = next();
      size_t eq = cert_arg.find('='), comma = cert_arg.find(',');
      if (eq == std::string::npos || comma == std::string::npos) {
        std::fprintf(stderr, "bad --cert %s\n", cert_arg.c_str());
        return 2;
      }
      auto cert =
          LoadCertificate(cert_arg.substr(eq + 1, comma - eq - 1), cert_arg.substr(comma + 1));
      if (!cert) {
        std::fprintf(stderr, "cannot load certificate %s\n", cert_arg.c_str());
        return 2;
      }
      certs[cert_arg.substr(0, eq)] = cert;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  config.handler = Handle;
  auto selector =
      [certs](const net::tls::ClientHello& hello) -> Result<net::tls::CertificateChoice> {
    auto it = certs.find(std::string(hello.server_name));
    if (it == certs.end()) return Fail("no certificate for " + std::string(hello.server_name));
    std::fprintf(stderr, "certificate for %s\n", it->first.c_str());
    return net::tls::CertificateChoice{it->second, false};
  };

  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::io_context*> ptrs;
  for (size_t i = 0; i < workers; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    ptrs.push_back(ios.back().get());
  }
  net::http3::Http3Server server(ptrs, port, selector, config, options);
  if (Result<void> started = server.Start(); !started) {
    std::fprintf(stderr, "start: %s\n", started.error().Text().c_str());
    return 1;
  }
  server.OnListenEnd(
      [](const Error& e) { std::fprintf(stderr, "listen ended: %s\n", e.Text().c_str()); });
  std::printf("listening %u\n", server.port());
  std::fflush(stdout);

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (auto& io : ios) {
    guards.push_back(asio::make_work_guard(*io));
    threads.emplace_back([&io] { io->run(); });
  }

  asio::io_context control;
  asio::signal_set signals(control, SIGINT, SIGTERM);
  int status = 0;
  signals.async_wait([&](boost::system::error_code, int) {
    asio::co_spawn(
        control,
        [&]() -> awaitable<void> {
          Result<void> r =
              co_await server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
          if (!r) {
            std::fprintf(stderr, "shutdown: %s\n", r.error().Text().c_str());
            status = 3;
          } else {
            std::fprintf(stderr, "shutdown complete\n");
          }
        },
        asio::detached);
  });
  control.run();
  guards.clear();
  for (auto& io : ios) io->stop();
  for (auto& t : threads) t.join();
  return status;
}
