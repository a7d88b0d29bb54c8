// What every protocol codec of the server side shares: the connection's identity, the server's
// time limits and handler, and the drain signal of a graceful stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "net/http/cancel.h"
#include "net/http/handler.h"

namespace quarrow::net::server {

struct ConnectionInfo {
  std::string remote_addr;  // "192.0.2.1:4711" or "[2001:db8::1]:4711"
  bool is_tls = false;
  std::string tls_server_name;
  std::string alpn;  // negotiated protocol, empty when none
};

// A zero duration means "no limit".
struct ServerTimeouts {
  std::chrono::nanoseconds read_header{std::chrono::seconds(10)};  // request line and headers
  std::chrono::nanoseconds read{std::chrono::seconds(60)};         // the whole request
  std::chrono::nanoseconds write{std::chrono::seconds(60)};        // the whole response
  std::chrono::nanoseconds idle{std::chrono::seconds(120)};        // between keep-alive requests
};

struct ServerConfig {
  ServerTimeouts timeouts;
  http::Handler handler;
  size_t max_header_bytes = 1 << 20;  // request line plus header block
};

// Fired on the connection's worker when the server begins a graceful stop: a connection finishes
// the requests it is serving, accepts no new ones (GOAWAY, "Connection: close") and closes.
using DrainSignal = http::CancelSignal;

}  // namespace quarrow::net::server
