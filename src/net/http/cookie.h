// Reading cookies sent by a client ("Cookie" header fields).
#pragma once

#include <optional>
#include <string_view>

#include "net/http/headers.h"

namespace quarrow::net::http {

// The value of the first cookie called `name` over all "Cookie" fields, without surrounding
// double quotes; nothing when there is none.
std::optional<std::string_view> CookieValue(const Headers& headers, std::string_view name);

}  // namespace quarrow::net::http
