// The HTTP/1.1 server side of a connection: keep-alive, pipelining, chunked bodies both ways,
// "Expect: 100-continue", HEAD, the four time limits, graceful drain, and a raw hand-over after a
// 101 answer.
#pragma once

#include <memory>

#include "net/asio.h"
#include "net/http/stream.h"
#include "net/server/connection.h"

namespace quarrow::net::http1 {

// Serves requests on `stream` until the client closes, a time limit cuts it, the server drains or
// a handler takes the stream over. `config` and `drain` outlive the call.
awaitable<void> ServeHttp1(std::unique_ptr<http::Stream> stream, server::ConnectionInfo info,
                           const server::ServerConfig& config, server::DrainSignal& drain);

}  // namespace quarrow::net::http1
