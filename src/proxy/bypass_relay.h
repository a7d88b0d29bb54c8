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
void copyUpstreamHeaders(net::http::Headers& out, const net::http::Headers& upstream_headers);
// The same for an answer whose fields are not needed afterwards: they are moved, leaving
// `upstream_headers` empty.
void moveUpstreamHeaders(net::http::Headers& out, net::http::Headers& upstream_headers);

// Where a body copy ended.
enum class CopyEnd { kComplete, kUpstreamFailed, kClientFailed };
struct CopyResult {
  CopyEnd end = CopyEnd::kComplete;
  Error error;  // when it did not complete
};

// Copies `body` to `w` until it ends, pushing out what was written whenever the origin pauses;
// stops at the first failed read or write. Trailers follow a complete body.
awaitable<CopyResult> copyBody(net::http::Body& body, net::http::ResponseWriter& w);

// Copies the body; when it does not complete, the response is aborted (the client must not take
// a cut-off body for a whole one) and an origin failure goes to the error log.
awaitable<CopyResult> relayBody(const RequestState& state, net::http::Body& body,
                                net::http::ResponseWriter& w);
// What relayBody does with a copy that did not complete (for copies made another way).
void endBrokenRelay(const RequestState& state, net::http::ResponseWriter& w,
                    const CopyResult& copied);

// `body_writer` wraps state.writer (activity time limit, bandwidth pacing).
awaitable<void> relayBypass(RequestState& state, net::client::ClientResponse& response,
                            net::http::ResponseWriter& body_writer);

}  // namespace quarrow::proxy
