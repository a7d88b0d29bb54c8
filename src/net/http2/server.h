// The HTTP/2 server side of a connection: frames in and out through nghttp2, one handler coroutine
// per request stream, bodies streamed both ways under flow control.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/asio.h"
#include "net/http/stream.h"
#include "net/server/connection.h"

namespace quarrow::net::http2 {

// Limits of one HTTP/2 connection. The defaults suit an edge server: enough concurrency and window
// for throughput, small enough that one client cannot hold much memory.
struct Http2Settings {
  uint32_t max_concurrent_streams = 100;
  uint32_t max_header_list_size = 64 * 1024;  // decoded names + values + 32 per field
  int32_t stream_window = 256 * 1024;         // request body bytes a stream may have in flight
  int32_t connection_window = 1024 * 1024;    // ... and all streams together
  size_t response_buffer = 64 * 1024;         // response bytes a stream buffers before Write waits
  // Streams the client resets or makes us refuse: a token bucket (burst, refill per second). Past
  // it the client is told ENHANCE_YOUR_CALM and the connection closes (rapid reset, churn).
  uint32_t reset_burst = 200;
  uint32_t reset_rate = 50;
  // PING, SETTINGS, PRIORITY and empty DATA frames: the same, for control-frame floods.
  uint32_t control_burst = 500;
  uint32_t control_rate = 100;
  // SETTINGS and PING acknowledgements queued while the client does not read them.
  size_t max_outbound_ack = 100;
  // Between the shutdown notice and the final GOAWAY of a graceful stop: requests the client sent
  // before it saw the notice still arrive and are served.
  std::chrono::milliseconds drain_grace{1000};
  // How long a closing connection waits for the client to close its side after our GOAWAY, so the
  // GOAWAY is read rather than lost to a reset.
  std::chrono::milliseconds linger{1000};
};

// Serves HTTP/2 on an established stream (TLS with ALPN "h2", or cleartext with prior knowledge)
// until the client leaves, a limit closes the connection, or `drain` fires and the streams in
// progress have finished. Returns once every handler it started has returned.
//
// Runs on the stream's executor, which must be single-threaded (one worker's io_context): the
// session and every stream share state without locks. The stream must allow one ReadSome
// concurrent with one WriteAll. `config` and `drain` must outlive the call.
awaitable<void> ServeHttp2(std::unique_ptr<http::Stream> stream, net::server::ConnectionInfo info,
                           const net::server::ServerConfig& config,
                           net::server::DrainSignal& drain);
awaitable<void> ServeHttp2(std::unique_ptr<http::Stream> stream, net::server::ConnectionInfo info,
                           const net::server::ServerConfig& config, net::server::DrainSignal& drain,
                           const Http2Settings& settings);

}  // namespace quarrow::net::http2
