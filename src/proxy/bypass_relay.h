// Relays an upstream answer that the cache does not take: the origin's status and fields (minus
// hop-by-hop and edge-owned ones), the edge's own fields, "Edge-Cache: BYPASS", and the body
// streamed through the request's outermost writer.
#pragma once

#include "net/asio.h"
#include "net/client/client.h"
#include "net/http/response_writer.h"
#include "proxy/request_state.h"

namespace quarrow::proxy {

inline constexpr size_t kRelayChunkBytes = 32 * 1024;

// Field copy of the relay: hop-by-hop and edge-owned names are skipped, values are appended.
void copyUpstreamHeaders(http::Headers& out, const http::Headers& upstream_headers);

// Copies `body` to `w` until it ends; stops at the first failed read or write (the status line
// is out by then; nothing else can be told to the client).
awaitable<Result<void>> copyBody(http::Body& body, http::ResponseWriter& w);

// `body_writer` wraps state.writer (activity time limit, bandwidth pacing).
awaitable<void> relayBypass(RequestState& state, net::client::ClientResponse& response,
                            http::ResponseWriter& body_writer);

}  // namespace quarrow::proxy
