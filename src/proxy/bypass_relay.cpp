#include "proxy/bypass_relay.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "proxy/edge_headers.h"
#include "proxy/phase_hooks.h"
#include "upstream/hop_by_hop.h"

namespace quarrow::proxy {
namespace {

// Relay buffers are reused per worker thread: a relay takes one for its whole copy (other
// requests on the thread run while it waits) and gives it back at the end.
class RelayBuffer {
 public:
  RelayBuffer() {
    if (free_.empty()) {
      buf_ = std::make_unique_for_overwrite<char[]>(kRelayChunkBytes);
    } else {
      buf_ = std::move(free_.back());
      free_.pop_back();
    }
  }
  ~RelayBuffer() {
    if (free_.size() < kMaxPooled) free_.push_back(std::move(buf_));
  }
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;
  std::span<char> span() { return {buf_.get(), kRelayChunkBytes}; }

 private:
  static constexpr size_t kMaxPooled = 64;
  static thread_local std::vector<std::unique_ptr<char[]>> free_;
  std::unique_ptr<char[]> buf_;
};

thread_local std::vector<std::unique_ptr<char[]>> RelayBuffer::free_;

}  // namespace

void copyUpstreamHeaders(http::Headers& out, const http::Headers& upstream_headers) {
  for (const auto& f : upstream_headers) {
    // The edge sets its own identity fields; an origin's copies would contradict them.
    if (upstream::isHopByHopHeader(f.name) || isEdgeOwnedHeader(f.name)) continue;
    out.AddCanonical(f.name, f.value);
  }
}

awaitable<Result<void>> copyBody(http::Body& body, http::ResponseWriter& w) {
  RelayBuffer buf;
  const std::span<char> chunk = buf.span();
  for (;;) {
    auto n = co_await body.Read(chunk);
    if (!n) co_return Fail(n.error());
    if (*n == 0) break;
    auto written = co_await w.Write(std::string_view(chunk.data(), *n));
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
  const bool zstd =
      compress::ShouldCompressResponse(state.request, response.status, response.headers);
  setDefaultHeaders(out);
  out.Set(kHeaderEdgeCache, kEdgeCacheBypass);
  if (zstd) compress::SetZstdHeaders(out);
  body_writer.WriteHeader(response.status);
  if (zstd) {
    (void)co_await compress::CompressAndCopy(body_writer, *response.body);
  } else {
    (void)co_await copyBody(*response.body, body_writer);
  }
}

}  // namespace quarrow::proxy
