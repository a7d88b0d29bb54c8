// Checked parsing of the numbers that HTTP carries as text. Every protocol, on both sides, reads
// Content-Length and status codes through these: a malformed value is refused, never half-read as
// a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarrow::net::http {

// Decimal digits only (no sign, blanks or other text), at most what int64 holds.
std::optional<int64_t> ParseContentLength(std::string_view text);

// Exactly three digits, 100 to 999.
std::optional<int> ParseStatusCode(std::string_view text);

}  // namespace quarrow::net::http
