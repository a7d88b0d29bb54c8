// The challenge page as the pipeline answers a client that must prove to be a browser.
#pragma once

#include <string_view>

#include "common/result.h"
#include "net/asio.h"
#include "net/http/response_writer.h"

namespace quarrow::proxy {

// Status 403, the page for `originalURI` (path and query as received), never stored by caches.
awaitable<Result<void>> serveVerificationPage(net::http::ResponseWriter& writer,
                                              std::string_view originalURI);

}  // namespace quarrow::proxy
