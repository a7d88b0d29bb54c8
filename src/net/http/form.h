// Reading application/x-www-form-urlencoded text: query strings and form bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarrow::net::http {

// The first value of `name`, percent-decoded ("+" is a blank); nothing when absent. A pair holding
// ";" or a broken escape is malformed and skipped.
std::optional<std::string> FormValue(std::string_view encoded, std::string_view name);

// True when the Content-Type names a urlencoded form (parameters after ";" ignored).
bool IsFormContentType(std::string_view content_type);

}  // namespace quarrow::net::http
