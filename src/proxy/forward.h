// Forwarding with failover: the zone's balancer offers upstreams one by one until one answers.
#pragma once

#include <memory>

#include "net/asio.h"
#include "net/client/client.h"
#include "proxy/request_state.h"
#include "upstream/balancer.h"

namespace quarrow::proxy {

inline constexpr std::string_view kUpstreamUnavailable =
    "The upstream server is currently unavailable. Please try again later.";

struct Forwarded {
  // Null when the loop ended the request itself (error page, 500) or the client went away.
  std::unique_ptr<net::client::ClientResponse> response;
  upstream::Pick pick;
};

awaitable<Forwarded> forwardWithFailover(RequestState& state);

}  // namespace quarrow::proxy
