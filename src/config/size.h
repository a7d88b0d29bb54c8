// Byte sizes written as text: a decimal count with an optional unit "GB", "MB", "KB" or "B"
// (powers of 1024, any letter case). Two readers exist because two settings have always been read
// differently.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace quarrow::config {

// The reader of "cacheShardSize" and "revalidateMaxPromoteSize": blanks around the text and between
// count and unit are ignored; a count below 1 or unparsable text gives nothing (the setting's
// default applies), as does a product beyond the signed 64-bit range.
std::optional<int64_t> ParseConfigSize(std::string_view text);

// The reader of "cacheMinFreeSpace": no blank between count and unit, zero is accepted, a negative
// count or a product beyond 64 bits wraps around. Fails with "empty size" or the integer parser's
// error.
Result<uint64_t> ParseSize(std::string_view text);

}  // namespace quarrow::config
