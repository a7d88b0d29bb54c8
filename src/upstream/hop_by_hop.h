// Header fields that describe one connection, never forwarded to an origin nor copied from an
// origin's answer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "net/http/headers.h"

namespace quarrow::upstream {

inline constexpr std::array<std::string_view, 7> kHopByHopHeaders = {
    "Connection", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailers",           "Transfer-Encoding",
    "Upgrade",
};

// Bit n is set when one of `names` is n bytes long: most names are ruled out by their length
// before any comparison (names of 64 bytes or more are never in such a list).
template <size_t N>
constexpr uint64_t NameLengthMask(const std::array<std::string_view, N>& names) {
  uint64_t mask = 0;
  for (auto n : names) mask |= n.size() < 64 ? uint64_t(1) << n.size() : 0;
  return mask;
}

constexpr bool MaybeListed(uint64_t length_mask, std::string_view name) {
  return name.size() < 64 && ((length_mask >> name.size()) & 1) != 0;
}

inline bool isHopByHopHeader(std::string_view name) {
  constexpr uint64_t kLengths = NameLengthMask(kHopByHopHeaders);
  if (!MaybeListed(kLengths, name)) return false;
  for (auto h : kHopByHopHeaders) {
    if (net::http::EqualFold(name, h)) return true;
  }
  return false;
}

inline void removeHopByHopHeaders(net::http::Headers& headers) {
  for (auto h : kHopByHopHeaders) headers.Del(h);
}

}  // namespace quarrow::upstream
