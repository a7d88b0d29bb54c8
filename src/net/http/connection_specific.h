// Fields of one HTTP/1.1 connection that HTTP/2 and HTTP/3 sections must not carry.
#pragma once

#include <string_view>

namespace quarrow::net::http {

// Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding and Upgrade, in any case.
bool IsConnectionSpecific(std::string_view name);

}  // namespace quarrow::net::http
