#include "proxy/bypass_relay.h"

#include <string>

#include "proxy/edge_headers.h"
#include "proxy/phase_hooks.h"
#include "upstream/hop_by_hop.h"

namespace quarrow::proxy {

void copyUpstreamHeaders(http::Headers& out, const http::Headers& upstream_headers) {
  for (const auto& f : upstream_headers) {
    // The edge sets its own identity fields; an origin's copies would contradict them.
    if (upstream::isHopByHopHeader(f.name) || isEdgeOwnedHeader(f.name)) continue;
    out.AddCanonical(f.name, f.value);
  }
}

awaitable<Result<void>> copyBody(http::Body& body, http::ResponseWriter& w) {
  // One buffer per relay, reused for every chunk.
  std::string buf(kRelayChunkBytes, '\0');
  for (;;) {
    auto n = co_await body.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) co_return Fail(n.error());
    if (*n == 0) break;
    auto written = co_await w.Write(std::string_view(buf.data(), *n));
    if (!written) co_return written;
  }
  if (const http::Headers* trailers = body.Trailers()) {
    for (const auto& f : *trailers) w.Trailers().Add(f.name, f.value);
  }
  co_return Result<void>{};
}

awaitable<void> relayBypass(RequestState& state, net::client::ClientResponse& response,
                            http::ResponseWriter& body_writer) {
  http::Headers& out = state.writer.Header();
  copyUpstreamHeaders(out, response.headers);
  hooks::IncBypass(state.zone_name);
  hooks::IncHTTPCode(state.zone_name, response.status);
  setDefaultHeaders(out);
  out.Set(kHeaderEdgeCache, kEdgeCacheBypass);
  body_writer.WriteHeader(response.status);
  (void)co_await copyBody(*response.body, body_writer);
}

}  // namespace quarrow::proxy
