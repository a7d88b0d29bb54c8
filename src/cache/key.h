// Cache keys and the names of the files that hold them.
#pragma once

#include <string>
#include <string_view>

namespace quarrow::cache {

// The stem of every file of the object stored under `key`: XXH64 (seed 0) of the key's bytes in
// lowercase hexadecimal without leading zeros (1 to 16 characters).
std::string hashKey(std::string_view key);

// The cache key of a request: host (without port) + decoded path, then "?" and the query when
// the mode is "full" (raw query) or "sort" (sortQueryParams) and the query is non-empty. Any other
// mode, "ignore" and the empty one included, leaves the query out. Modes are case-sensitive.
std::string BuildCacheKey(std::string_view host, std::string_view path, std::string_view raw_query,
                          std::string_view query_mode);

// The query's "&"-separated pieces (empty ones kept) in ascending byte order, joined by "&".
// Pieces are compared whole and undecoded, so "a=10" sorts before "a=2".
std::string sortQueryParams(std::string_view raw_query);

// Marks the key of a byte-range shard: object key + kShardMarker + decimal index.
inline constexpr std::string_view kShardMarker = "#shard";

}  // namespace quarrow::cache
