// Pieces of the HTTP/1.1 response wire format.
#pragma once

#include <string>
#include <string_view>

namespace quarrow::net::http1 {

// "Not Found" for 404; empty for an unknown status.
std::string_view StatusText(int status);
// 1xx, 204 and 304 responses carry no body.
bool StatusAllowsBody(int status);
// "HTTP/1.1 404 Not Found\r\n"
void AppendStatusLine(std::string& out, int status);
// "Name: value\r\n"; CR and LF in the value become spaces, so a reflected value cannot split the
// response.
void AppendField(std::string& out, std::string_view name, std::string_view value);
// The current time as an HTTP date, formatted once per second per thread.
std::string_view HttpDate();

}  // namespace quarrow::net::http1
