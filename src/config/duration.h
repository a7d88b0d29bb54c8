// Durations written as text: one or more decimal numbers, each with an optional fraction and a unit
// among "ns", "us" (or "µs"), "ms", "s", "m", "h", with an optional leading sign: 90s, 1m30s,
// 1.5h, -2ms. "0" alone is zero; any other number needs a unit.
#pragma once

#include <chrono>
#include <string_view>

#include "common/result.h"

namespace quarrow::config {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace quarrow::config
