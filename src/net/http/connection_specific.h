// Fields of one HTTP/1.1 connection that HTTP/2 and HTTP/3 sections must not carry.
#pragma once

#include <string_view>

namespace quarrow::net::http {

// Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding and Upgrade, in any case.
bool IsConnectionSpecific(std::string_view name);

// A field no HTTP/2 section may carry: connection-specific, or a "TE" that says anything but
// "trailers". Prepared blocks apply it for HTTP/3 too.
bool BarredFromMultiplexed(std::string_view name, std::string_view value);

}  // namespace quarrow::net::http
