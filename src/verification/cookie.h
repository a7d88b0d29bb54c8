// The "vfc" cookie that a passed challenge sets: one Set-Cookie line with a fixed attribute order.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "net/http/headers.h"

namespace quarrow::verification {

inline constexpr std::chrono::seconds kCookieMaxAge{86400};

// A host name that may stand as a cookie's Domain: dot-separated labels of letters, digits and
// inner hyphens, at least two labels and at least one letter. Addresses and single labels are not.
bool isCookieDomain(std::string_view host);

// "vfc=<value>; Path=/; Domain=<host>; Max-Age=86400; HttpOnly; Secure; SameSite=Lax", without
// Domain (a host-only cookie) when the host is not a cookie domain.
std::string verificationCookieLine(std::string_view host, std::string_view value);

// Adds the line to the response header.
void setVerificationCookie(net::http::Headers& header, std::string_view host,
                           std::string_view value);

}  // namespace quarrow::verification
