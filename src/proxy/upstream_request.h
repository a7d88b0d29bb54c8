// The request sent to one upstream for one attempt: the client's request with the hop-by-hop
// fields removed and the forwarding fields of this edge added.
#pragma once

#include <string_view>

#include "common/result.h"
#include "net/client/client.h"
#include "proxy/request_state.h"

namespace quarrow::proxy {

// upstream URL + the path as received + "?" + raw query (when non-empty).
std::string upstreamURL(std::string_view upstream, const net::http::Request& request);
// The same URL without the query: one piece of the object the request names (a shard fetch).
std::string upstreamPathURL(std::string_view upstream, const net::http::Request& request);

// Copies the client's fields without the hop-by-hop names and sets "Host", "CDN-Loop",
// "X-Forwarded-Proto", "X-Forwarded-Host", "X-Real-IP" and "X-Forwarded-For".
void setForwardingHeaders(net::http::Headers& out, const net::http::Headers& in,
                          std::string_view host, std::string_view client_ip, bool is_tls,
                          std::string_view node_name);

// The attempt's request; the body is a fresh replay from the state's BodyStreamer. Fails when the
// body can no longer be replayed (its unbuffered rest was read by an earlier attempt).
Result<net::client::ClientRequest> buildUpstreamRequest(RequestState& state,
                                                        std::string_view upstream_url);

}  // namespace quarrow::proxy
