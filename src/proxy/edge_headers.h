// The headers the edge puts on its responses and on requests to origins, and the response
// headers it owns: stored copies of those are never replayed from the cache, the edge sets them.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "net/http/headers.h"
#include "net/http/response_writer.h"

namespace quarrow::proxy {

// Response headers.
inline constexpr std::string_view kHeaderServer = "Server";
inline constexpr std::string_view kHeaderAltSvc = "Alt-Svc";
inline constexpr std::string_view kHeaderStrictTransportSecurity = "Strict-Transport-Security";
inline constexpr std::string_view kHeaderEdgeNode = "Edge-Node";
inline constexpr std::string_view kHeaderEdgeLocation = "Edge-Location";
inline constexpr std::string_view kHeaderEdgeCache = "Edge-Cache";
inline constexpr std::string_view kHeaderAcceptRanges = "Accept-Ranges";
inline constexpr std::string_view kHeaderContentType = "Content-Type";
inline constexpr std::string_view kHeaderCacheControl = "Cache-Control";

inline constexpr std::string_view kServerValue = "quarrow";
inline constexpr std::string_view kStrictTransportSecurityValue =
    "max-age=31536000; includeSubDomains; preload";
inline constexpr std::string_view kEdgeCacheHit = "HIT";
inline constexpr std::string_view kEdgeCacheMiss = "MISS";
inline constexpr std::string_view kEdgeCacheBypass = "BYPASS";
inline constexpr std::string_view kAcceptRangesBytes = "bytes";
inline constexpr std::string_view kContentTypeHtml = "text/html; charset=utf-8";
// Error and challenge pages are about this one request: never store them.
inline constexpr std::string_view kCacheControlNoStore = "no-store, no-cache, must-revalidate";

// Request headers towards origins.
inline constexpr std::string_view kHeaderHost = "Host";
inline constexpr std::string_view kHeaderCdnLoop = "CDN-Loop";
inline constexpr std::string_view kHeaderXForwardedProto = "X-Forwarded-Proto";
inline constexpr std::string_view kHeaderXForwardedHost = "X-Forwarded-Host";
inline constexpr std::string_view kHeaderXRealIP = "X-Real-IP";
inline constexpr std::string_view kHeaderXForwardedFor = "X-Forwarded-For";
inline constexpr std::string_view kHeaderXForwardedPort = "X-Forwarded-Port";
inline constexpr std::string_view kHeaderXForwardedSsl = "X-Forwarded-Ssl";
inline constexpr std::string_view kHeaderIfNoneMatch = "If-None-Match";

inline constexpr std::array<std::string_view, 6> kEdgeOwnedHeaders = {
    kHeaderServer,   kHeaderAltSvc,       kHeaderEdgeCache,
    kHeaderEdgeNode, kHeaderEdgeLocation, kHeaderAcceptRanges};

// Case-insensitive.
bool isEdgeOwnedHeader(std::string_view name);

// "Server", "Alt-Svc", "Strict-Transport-Security", then "Edge-Node" and "Edge-Location" when
// the node has them: every relayed or cached response.
void setDefaultHeaders(net::http::Headers& headers);
void setDefaultHeaders(net::http::ResponseWriter& writer);

// "Strict-Transport-Security", "Edge-Node", "Edge-Location", but neither "Server" nor "Alt-Svc":
// refusals, error pages and challenge pages.
void setCommonHeaders(net::http::Headers& headers);
void setCommonHeaders(net::http::ResponseWriter& writer);

// setDefaultHeaders, then "Edge-Cache": every relayed or cached answer's own fields.
void setEdgeFields(net::http::Headers& out, std::string_view edge_cache);
// The same fields, all replacing the answer's own of their names, for WriteHeaderWith: one
// object per worker thread and "Edge-Cache" value while the node's identity stays the same.
std::shared_ptr<const net::http::PreparedFields> preparedEdgeFields(std::string_view edge_cache);

}  // namespace quarrow::proxy
