// Freshness of upstream responses and what the cache admits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cache/meta.h"

namespace quarrow::net::http {
class Headers;
}

namespace quarrow::cache {

// No object stays fresh longer than this, whatever the origin or a rule asks.
inline constexpr std::chrono::seconds kMaxFreshness{604800};
// Freshness of a response that says nothing about it.
inline constexpr std::chrono::seconds kDefaultFreshness{600};

// The expiry of an upstream response: the first deciding "Cache-Control" directive (max-age=N
// gives now + N seconds, at most 7 days; no-cache or no-store give now), else an "Expires"
// HTTP-date (at most 7 days ahead), else now + 10 minutes. Never fails.
Time parseCacheExpiry(const net::http::Headers& response_headers, Time now = Clock::now());

// An HTTP-date in any of its three forms: IMF-fixdate, the obsolete RFC 850 form, asctime.
std::optional<Time> ParseHttpDate(std::string_view text);

// Admission: statuses whose responses may be stored (206 only as a shard).
bool IsCacheableStatus(int status);

// The "Cache-Control" value that replaces the upstream's when a cache rule sets a TTL above 0.
std::string CacheControlForTTL(int64_t ttl_seconds);

// Bodies outside [kMinObjectSize, kMaxObjectSize] bytes are never stored.
inline constexpr int64_t kMinObjectSize = 100;
inline constexpr int64_t kMaxObjectSize = 104857600;

}  // namespace quarrow::cache
