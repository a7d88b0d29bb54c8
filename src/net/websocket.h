// Pass-through of HTTP/1.1 upgrades (WebSocket): the request goes to the origin over a fresh
// TCP or TLS connection (HTTP/1.1 only), its 101 answer goes back to the client, and from then on
// bytes are copied both ways until either side closes. An origin that declines the upgrade has
// its answer relayed as an ordinary response.
#pragma once

#include <chrono>
#include <string>

#include "common/result.h"
#include "net/asio.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"

namespace quarrow::net::websocket {

inline constexpr size_t kRelayBufferBytes = 16 * 1024;

struct UpstreamTarget {
  std::string url;  // "scheme://host:port"
  bool insecure = false;
  // Sent as SNI and verified instead of the URL's host; empty: the URL's host.
  std::string tls_server_name;
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(5);
};

// Sends `request` (method and target) with `headers` to the origin; the hop-by-hop fields of
// `headers` are replaced by "Connection: Upgrade" and the client's "Upgrade". Fails only while
// nothing was written to `w` yet: the caller answers the failure.
awaitable<Result<void>> ProxyUpgrade(const http::Request& request, const http::Headers& headers,
                                     const UpstreamTarget& target, http::ResponseWriter& w);

}  // namespace quarrow::net::websocket
