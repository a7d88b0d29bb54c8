// Protocol servers by negotiated ALPN. The HTTPS listener speaks HTTP/1.1 itself and hands a
// connection that negotiated another protocol to the server registered for it:
//
//   net::server::RegisterProtocolServer("h2", &net::http2::ServeHttp2);   // in main, before
//   Start()
//
// Registration happens before any listener starts; lookups afterwards need no lock.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "net/asio.h"
#include "net/http/stream.h"
#include "net/server/connection.h"

namespace quarrow::net::server {

using ProtocolServer =
    std::function<awaitable<void>(std::unique_ptr<http::Stream> stream, ConnectionInfo info,
                                  const ServerConfig& config, DrainSignal& drain)>;

void RegisterProtocolServer(std::string_view alpn, ProtocolServer server);
// Null when nothing is registered for `alpn`.
const ProtocolServer* FindProtocolServer(std::string_view alpn);

}  // namespace quarrow::net::server
