// How socket and resolver failures become error values. The texts keep the words callers match on
// ("connection refused", "no such host", "connection reset", "EOF", "i/o timeout").
#pragma once

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "common/result.h"

namespace quarrow::net::client {

// `op` is the failing operation ("dial", "read", "write"), `addr` the peer as "host:port".
Error NetError(std::string_view op, std::string_view addr, const boost::system::error_code& ec);
Error DnsError(std::string_view host, const boost::system::error_code& ec);
Error TimeoutError(std::string_view op, std::string_view addr);
Error CanceledError();
// The peer closed the connection before the exchange was complete.
Error UnexpectedEofError(std::string_view op);

}  // namespace quarrow::net::client
