// The HTTP/3 listener: QUIC over UDP on ":" + port, one socket per worker thread, every request
// handed to the shared handler as an http::Request with protocol kHttp3.
//
//   Http3Server h3(workers, port, selector, config);
//   if (auto started = h3.Start(); !started) ...;       // binds and starts receiving
//   h3.OnListenEnd([](const Error& e) { ... });         // listening ended (after Shutdown too)
//   co_await h3.Shutdown(deadline);                     // GOAWAY, then close; error past deadline
//
// Connection IDs chosen by the server carry the index of the worker that owns the connection in
// their first byte. A datagram that the kernel's SO_REUSEPORT hash hands to another worker (the
// client's address or port changed, or the socket group changed at shutdown) is recognised by
// that byte and posted to the owner's io_context, so a connection's state is only ever touched by
// one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/result.h"
#include "common/ssl.h"
#include "net/asio.h"
#include "net/server/connection.h"
#include "net/tls/certified_key.h"

namespace quarrow::net::http3 {

struct Http3Options {
  // Concurrent request streams a client may open on one connection.
  uint64_t max_streams_per_connection = 250;
  // Flow control: initial windows, grown up to the maximum while the reader keeps up. A request
  // body is buffered only up to the stream window; the client waits for credit until the handler
  // reads.
  uint64_t stream_window = 256 << 10;
  uint64_t max_stream_window = 6 << 20;
  uint64_t connection_window = 1 << 20;
  uint64_t max_connection_window = 16 << 20;
  // Response bytes buffered per stream (sent but unacknowledged, or waiting to be sent) before a
  // handler's Write waits.
  size_t max_response_buffer = 1 << 20;
  // Request streams the client cuts short (resets or stops before their answer is done): a token
  // bucket (burst, refill per second). Past it the connection closes with H3_EXCESSIVE_LOAD, so a
  // client cannot make the edge start request after request it never waits for (rapid reset).
  uint32_t reset_burst = 200;
  uint32_t reset_rate = 50;
  // Address validation: a worker with more handshakes in flight than this answers new clients
  // with a Retry first. 0 always asks for a Retry token.
  size_t retry_above_handshakes = 64;
  size_t max_connections_per_worker = 20000;
  int udp_buffer_bytes = 4 << 20;
  SSL_ECH_KEYS* ech_keys = nullptr;  // Encrypted Client Hello keys; the server takes a reference
};

class Http3Server {
 public:
  Http3Server(std::vector<asio::io_context*> workers, uint16_t port,
              tls::CertificateSelector selector, server::ServerConfig config,
              Http3Options options = {});
  ~Http3Server();
  Http3Server(const Http3Server&) = delete;
  Http3Server& operator=(const Http3Server&) = delete;

  // Builds the TLS context, binds one socket per worker and starts receiving. Port 0 picks a free
  // port once and binds every worker to it.
  Result<void> Start();
  uint16_t port() const;
  // ":" + port
  std::string Addr() const;

  // Called once, from a worker thread, when every socket has closed: with "server closed" after
  // Shutdown, or the socket error that ended listening.
  void OnListenEnd(std::function<void(const Error&)> callback);

  // Graceful stop: stops accepting connections, sends GOAWAY on each, lets running requests
  // finish and closes each connection when it has none. Past `deadline` the rest are closed at
  // once and the result is an error.
  awaitable<Result<void>> Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarrow::net::http3
