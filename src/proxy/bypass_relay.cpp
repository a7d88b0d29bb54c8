/*
 * Relays an origin answer that bypasses the cache. relayBypass first decides on zstd, then moves
 * the origin's fields onto the response and counts the bypass and the status. It then either
 * compresses the body through CompressAndCopy or sends the status with the prepared edge block and
 * copies the body through relayBody. Every copy that ends early goes to endBrokenRelay, which
 * aborts the response and logs only origin-side failures. copyBody turns cache::StreamBody's
 * result into a CopyResult.
 */
#include "proxy/bypass_relay.h"

#include "cache/streaming_writer.h"
#include "compress/compress.h"
#include "logger/logger.h"
#include "proxy/edge_headers.h"
#include "proxy/phase_hooks.h"
#include "upstream/hop_by_hop.h"

namespace quarrow::proxy {

namespace {

// The edge sets its own identity fields; an origin's copies would contradict them.
bool relayedField(std::string_view name) {
  return !upstream::isHopByHopHeader(name) && !isEdgeOwnedHeader(name);
}

// Room for the edge's own fields too, which follow: the list is not regrown field by field.
void reserveForRelay(net::http::Headers& out, size_t upstream_fields) {
  out.reserve(out.size() + upstream_fields + 8);
}

}  // namespace

void moveUpstreamHeaders(net::http::Headers& out, net::http::Headers& upstream_headers) {
  // Taking the fields out lets each name and value be moved into `out` instead of copied, which is
  // why `upstream_headers` is left empty.
  auto fields = upstream_headers.TakeFields();
  reserveForRelay(out, fields.size());
  for (auto& f : fields) {
    if (relayedField(f.name)) out.AddCanonical(std::move(f.name), std::move(f.value));
  }
}

void copyUpstreamHeaders(net::http::Headers& out, const net::http::Headers& upstream_headers) {
  reserveForRelay(out, upstream_headers.size());
  for (const auto& f : upstream_headers) {
    if (relayedField(f.name)) out.AddCanonical(f.name, f.value);
  }
}

awaitable<CopyResult> copyBody(net::http::Body& body, net::http::ResponseWriter& w) {
  cache::StreamBodyResult copied = co_await cache::StreamBody(w, body);
  // A good status means the copy completed; the default CopyResult is kComplete with no error.
  if (copied.status) co_return CopyResult{};
  // upstream_failed tells a failed read from the origin apart from a failed write to the client.
  co_return CopyResult{copied.upstream_failed ? CopyEnd::kUpstreamFailed : CopyEnd::kClientFailed,
                       copied.status.error()};
}

awaitable<CopyResult> relayBody(const RequestState& state, net::http::Body& body,
                                net::http::ResponseWriter& w) {
  CopyResult copied = co_await copyBody(body, w);
  // The result is returned whether or not it completed, so the caller can still tell how the copy
  // ended.
  if (copied.end != CopyEnd::kComplete) endBrokenRelay(state, w, copied);
  co_return copied;
}

void endBrokenRelay(const RequestState& state, net::http::ResponseWriter& w,
                    const CopyResult& copied) {
  // The abort happens for both kinds of failure; a client-side failure is not logged here.
  w.Abort();
  if (copied.end == CopyEnd::kUpstreamFailed) {
    logger::ErrorLog()
        .Error()
        .Err(copied.error)
        .Str("zone", state.zone_name)
        .Str("domain", state.host)
        .Str("path", state.request.path)
        .Str("method", state.request.method)
        .Msg("Upstream response body failed");
  }
}

awaitable<void> relayBypass(RequestState& state, net::client::ClientResponse& response,
                            net::http::ResponseWriter& body_writer) {
  // Decided before the fields are moved, because ShouldCompressResponse reads response.headers,
  // which moveUpstreamHeaders empties.
  const bool zstd =
      compress::ShouldCompressResponse(state.request, response.status, response.headers);
  net::http::Headers& out = state.writer.Header();
  moveUpstreamHeaders(out, response.headers);  // nothing reads the answer's fields after this
  hooks::IncBypass(state.zone_name);
  hooks::IncHTTPCode(state.zone_name, response.status);
  if (zstd) {
    // On this path the edge fields go into `out` one by one, so SetZstdHeaders adds to the same
    // list before WriteHeader sends it.
    setEdgeFields(out, kEdgeCacheBypass);
    compress::SetZstdHeaders(out);
    body_writer.WriteHeader(response.status);
    auto coded = co_await compress::CompressAndCopy(body_writer, *response.body);
    // The compression result is recast as a CopyResult so a broken copy ends the same way as on
    // the plain path.
    if (!coded.status) {
      endBrokenRelay(state, body_writer,
                     CopyResult{coded.upstream_failed ? CopyEnd::kUpstreamFailed
                                                      : CopyEnd::kClientFailed,
                                coded.status.error()});
    }
  } else {
    // The edge's own fields as one prepared block: the same for every relayed answer.
    body_writer.WriteHeaderWith(response.status, preparedEdgeFields(kEdgeCacheBypass));
    (void)co_await relayBody(state, *response.body, body_writer);
  }
}

}  // namespace quarrow::proxy
