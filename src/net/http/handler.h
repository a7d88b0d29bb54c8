#pragma once

#include <functional>

#include "net/asio.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"

namespace quarrow::net::http {

// Serves one request. Runs as a coroutine on the connection's worker thread.
using Handler = std::function<awaitable<void>(Request&, ResponseWriter&)>;

}  // namespace quarrow::net::http
