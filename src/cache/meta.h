// The record stored beside every cached body (hash + ".meta"), and the whole-object form that
// Set takes and Get gives back.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarrow::net::http {
class Headers;
}

namespace quarrow::cache {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// Canonical header name -> its values in order; names kept in ascending byte order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct CacheMeta {
  std::string Key;
  HeaderMap Header;
  int64_t StatusCode = 0;
  Time ExpiresAt{};
  std::string ETag;
  Time LastChecked{};
  int64_t ContentLength = 0;
  Time CachedAt{};
  int64_t TTL = 0;  // whole seconds from CachedAt to ExpiresAt when written, never negative
};

struct CacheItem {
  std::string Body;
  HeaderMap Header;
  int64_t StatusCode = 0;
  Time ExpiresAt{};
  std::string ETag;
  Time LastChecked{};
};

// Whole seconds from `now` to `expires`, truncated toward zero; 0 when negative.
int64_t ttlSeconds(Time now, Time expires);

// The record as JSON: all nine keys in their fixed order, two-space indentation, times in local
// RFC 3339 form with trailing zeros of the fraction dropped. Invalid UTF-8 becomes U+FFFD, so
// encoding cannot fail.
std::string EncodeMeta(const CacheMeta& meta);

// Reads a record: keys match in any letter case, unknown keys are ignored, missing ones and null
// give empty or zero values; a value of the wrong type or a time that is not RFC 3339 is an error.
Result<CacheMeta> DecodeMeta(std::string_view text);

// RFC 3339 time text ("2024-03-01T10:04:05.5+01:00", "...Z").
std::optional<Time> ParseRfc3339(std::string_view text);

// A response's headers as a record keeps them.
HeaderMap HeaderMapOf(const net::http::Headers& headers);

}  // namespace quarrow::cache
