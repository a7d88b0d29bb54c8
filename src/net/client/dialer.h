// Opens upstream TCP connections: asynchronous name resolution, a connect time limit over the
// whole dial, TCP keep-alive, and the open-connection count.
//
// Names are resolved with Asio's resolver: it runs getaddrinfo on the io_context's own resolver
// thread, so a worker never blocks, and it reads /etc/hosts and nsswitch exactly as every other
// program on the host does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "net/asio.h"
#include "net/client/client_tcp_stream.h"
#include "net/http/cancel.h"
#include "net/http/stream.h"

namespace quarrow::net::client {

inline constexpr std::chrono::seconds kDefaultConnectTimeout{5};
inline constexpr std::chrono::seconds kTcpKeepAlivePeriod{30};

struct DialOptions {
  std::chrono::steady_clock::duration connect_timeout = kDefaultConnectTimeout;
  std::chrono::seconds keep_alive = kTcpKeepAlivePeriod;
};

// A connected socket with keep-alive set, counted as open from the moment it connected.
struct DialedSocket {
  asio::ip::tcp::socket socket;
  ConnCount count;
  std::string peer;  // "host:port"
};

// Errors have op "dial" and kind kDns ("no such host"), kRefused ("connection refused"),
// kTimeout, kCanceled or kDial.
awaitable<Result<DialedSocket>> DialSocket(std::string host, uint16_t port, DialOptions options,
                                           http::CancelSignal* cancel);

// Returns a counting connection (trackedConn over a TCP stream). Errors have op "dial" and kind
// kDns ("no such host"), kRefused ("connection refused"), kTimeout, kCanceled or kDial.
awaitable<Result<std::unique_ptr<http::Stream>>> DialTcp(std::string host, uint16_t port,
                                                         DialOptions options,
                                                         http::CancelSignal* cancel);

}  // namespace quarrow::net::client
