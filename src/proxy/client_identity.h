// Who is asking and for which host: the client address from the connection and the host without
// its port. Forwarding headers sent by clients are never trusted for the address.
#pragma once

#include <optional>  // net/http/request.h uses std::optional without including it
#include <string>
#include <string_view>

#include "net/http/request.h"

namespace quarrow::proxy {

// The address part of the connection's remote address: "[2001:db8::1]:443" -> "2001:db8::1",
// "192.0.2.1:443" -> "192.0.2.1".
std::string extractClientIP(const net::http::Request& request);
std::string extractClientIP(std::string_view remote_addr);

// The host without its port, letter case unchanged: "Example.com:8443" -> "Example.com",
// "[::1]:443" -> "::1".
std::string extractHost(std::string_view host);

// The current time in nanoseconds since the Unix epoch as lower-case hexadecimal. Two requests in
// the same clock tick share an identifier: it labels an error page, it is no unique key.
std::string generateRequestID();

}  // namespace quarrow::proxy
