// Header fields that describe one connection, never forwarded to an origin nor copied from an
// origin's answer.
#pragma once

#include <array>
#include <string_view>

#include "net/http/headers.h"
#include "net/http/listed_name.h"

namespace quarrow::upstream {

inline constexpr std::array<std::string_view, 7> kHopByHopHeaders = {
    "Connection", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailers",           "Transfer-Encoding",
    "Upgrade",
};

inline bool isHopByHopHeader(std::string_view name) {
  return net::http::IsListedName<kHopByHopHeaders>(name);
}

inline void removeHopByHopHeaders(net::http::Headers& headers) {
  for (auto h : kHopByHopHeaders) headers.Del(h);
}

}  // namespace quarrow::upstream
