// On-the-fly Zstandard ("zstd" content coding) for responses relayed past the cache.
//
//   if (compress::AcceptsZstd(request) && identity coding && compress::ShouldCompress(type)) {
//     compress::SetZstdHeaders(out);             // Content-Encoding, Vary, no Content-Length
//     auto [bytes, status] = co_await compress::CompressAndCopy(writer, body);
//   }
//
// Encoders (level 3, with their buffers) are pooled process-wide and reset between responses;
// one response uses one encoder at a time and always gives it back, also when the copy fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "net/asio.h"
#include "net/http/body.h"
#include "net/http/headers.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"

namespace quarrow::compress {

inline constexpr int kZstdLevel = 3;
inline constexpr std::string_view kZstdCoding = "zstd";

// The first "Accept-Encoding" value contains "zstd" (case-sensitive; quality values are not read).
bool AcceptsZstd(const net::http::Request& request);

// The media type (before any ";", trimmed) is one of the compressible types, in any letter case.
bool ShouldCompress(std::string_view content_type);

// True when an upstream answer with these fields may be compressed for this request: the client
// accepts zstd, the answer has no content coding of its own, its type is compressible and its
// status carries a whole body (not 1xx, 204, 206 or 304).
bool ShouldCompressResponse(const net::http::Request& request, int status,
                            const net::http::Headers& upstream_headers);

// "Content-Encoding: zstd", "Accept-Encoding" appended to "Vary", "Content-Length" removed.
void SetZstdHeaders(net::http::Headers& out);

struct CopyResult {
  int64_t bytes = 0;             // body bytes read and fed to the encoder
  Result<void> status{};         // the first failed read or write, or finishing the frame
  bool upstream_failed = false;  // the failure was reading the body, not writing to the client
};

// Streams `body` through a pooled encoder to `writer`. What the upstream has delivered so far is
// flushed whenever its next bytes are not already at hand, so a slow origin still reaches the
// client in pieces. On a failed read or write the frame is left unfinished (the answer is cut).
awaitable<CopyResult> CompressAndCopy(net::http::ResponseWriter& writer, net::http::Body& body);

namespace detail {
// Encoders currently lent to responses and idle in the pool (for tests).
struct PoolCounts {
  size_t in_use = 0;
  size_t idle = 0;
};
PoolCounts poolCounts();
}  // namespace detail

}  // namespace quarrow::compress
