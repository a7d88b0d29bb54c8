// Internal: the HTTP/2 client codec: many exchanges multiplexed on one TLS connection, with flow
// control that follows how fast each response body is read.
#pragma once

#include <chrono>
#include <memory>

#include "net/client/conn.h"
#include "net/http/stream.h"

namespace quarrow::net::client::detail {

std::shared_ptr<Conn> NewHttp2Conn(std::unique_ptr<http::Stream> stream, std::string peer,
                                   std::chrono::steady_clock::duration idle_timeout);

}  // namespace quarrow::net::client::detail
