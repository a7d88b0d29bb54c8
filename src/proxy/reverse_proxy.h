// The request handler of the HTTPS and HTTP/3 servers: every request runs the pipeline's phases
// in a fixed order and ends with one access-log record.
#pragma once

#include "net/asio.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"

namespace quarrow::proxy {

inline constexpr std::string_view kAssetsPrefix = "/cdn-data/";

// Compatible with net::http::Handler.
awaitable<void> ReverseProxy(net::http::Request& request, net::http::ResponseWriter& writer);

}  // namespace quarrow::proxy
