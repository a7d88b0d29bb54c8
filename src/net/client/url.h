// The parts of an absolute http(s) URL the client needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarrow::net::client {

struct ParsedUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6
  uint16_t port = 0;   // explicit or the scheme's default
  bool explicit_port = false;
  std::string target;  // path and query, "/" when empty

  // "host:port" as it stands in the URL ("[::1]:8443" for IPv6), always with the port.
  std::string HostPort() const;
  // The Host header: host, plus ":port" when the URL named one.
  std::string Authority() const;
};

Result<ParsedUrl> ParseUrl(std::string_view url);

}  // namespace quarrow::net::client
