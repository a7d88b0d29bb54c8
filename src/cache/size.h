// The cache's reading of its minimum free space ("cacheMinFreeSpace").
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace quarrow::cache {

// A decimal count with an optional unit "GB", "MB", "KB" or "B" (powers of 1024, any case,
// surrounding blanks ignored). No blank between count and unit, zero is accepted (eviction then
// stays off), and a negative count or a product beyond 64 bits wraps around. Fails with
// "empty size" or the integer parser's error.
Result<uint64_t> ParseSize(std::string_view text);

}  // namespace quarrow::cache
