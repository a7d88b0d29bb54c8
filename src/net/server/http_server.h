// An HTTP server on every worker: HTTPS (TLS, HTTP/1.1 and the protocols registered by ALPN) or
// plain HTTP/1.1 over TCP. Main owns the logging around Start and Shutdown.
//
//   net::server::HttpServer https(workers, {.addr = ":8443", .config = cfg, .tls = ctx});
//   if (auto r = https.Start(); !r) log "HTTPS server error"
//   ...
//   if (auto r = https.Shutdown(deadline); !r) log "HTTPS server shutdown error"
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/ssl.h"
#include "net/server/connection.h"
#include "net/server/workers.h"

namespace quarrow::net::server {

struct HttpServerOptions {
  std::string addr;              // ":8443", "127.0.0.1:8080"
  ServerConfig config;           // handler, time limits, header size limit
  std::shared_ptr<SSL_CTX> tls;  // null: plain HTTP
};

// Wraps a context from MakeServerContext for HttpServerOptions::tls.
std::shared_ptr<SSL_CTX> ShareContext(bssl::UniquePtr<SSL_CTX> ctx);

class HttpServer {
 public:
  HttpServer(Workers& workers, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens one listener per worker and starts accepting. A failure (port in use) closes whatever
  // was opened and is returned: "listen tcp :8443: bind: Address already in use".
  Result<void> Start();

  // Graceful stop: stop accepting, tell every connection to finish what it is serving and close,
  // and wait until none is left or `deadline` passes. Then whatever remains is closed and the
  // deadline error returned. Call from a thread that is not a worker.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  const std::string& addr() const;
  // The bound port (useful with port 0); 0 before Start.
  uint16_t port() const;
  // Connections currently open.
  size_t active_connections() const;

  struct Shared;

 private:
  Workers& workers_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarrow::net::server
