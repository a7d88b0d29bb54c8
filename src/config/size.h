// Byte sizes written as text: a decimal count with an optional unit "GB", "MB", "KB" or "B"
// (powers of 1024, any letter case). Two readers exist because two settings have always been read
// differently: this one, and the cache's reader of its minimum free space (cache/size.h), which
// shares the pieces below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarrow::config {

// The reader of "cacheShardSize" and "revalidateMaxPromoteSize": blanks around the text and between
// count and unit are ignored; a count below 1 or unparsable text gives nothing (the setting's
// default applies), as does a product beyond the signed 64-bit range.
std::optional<int64_t> ParseConfigSize(std::string_view text);

namespace detail {
// The text upper-cased, with surrounding blanks removed.
std::string UpperTrimmed(std::string_view text);
// Cuts a trailing unit off `s` and returns its byte multiplier (1 when there is none).
uint64_t CutUnit(std::string_view& s);
// A signed decimal 64-bit integer: an optional sign, then digits only. Its errors read
// "parsing \"<text>\": invalid syntax" or "...: value out of range".
Result<int64_t> ParseInt64(std::string_view text);
}  // namespace detail

}  // namespace quarrow::config
