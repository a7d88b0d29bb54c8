// Internal: the HTTP/1.1 client codec over one connection.
#pragma once

#include <memory>

#include "net/client/conn.h"
#include "net/http/stream.h"

namespace quarrow::net::client::detail {

std::shared_ptr<Conn> NewHttp1Conn(std::unique_ptr<http::Stream> stream, std::string peer);

}  // namespace quarrow::net::client::detail
