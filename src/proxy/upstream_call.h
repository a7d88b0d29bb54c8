// The one call the pipeline makes to reach an origin.
#pragma once

#include <memory>

#include "common/result.h"
#include "net/asio.h"
#include "net/client/client.h"

namespace quarrow::proxy {

awaitable<Result<std::unique_ptr<net::client::ClientResponse>>> callUpstream(
    net::client::ClientRequest& request, bool insecure, bool plain_http);

}  // namespace quarrow::proxy
