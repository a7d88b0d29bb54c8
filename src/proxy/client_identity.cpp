/*
 * Reduces a connection's remote address or a Host value to its address or name part by dropping
 * IPv6 brackets and a trailing ":port", and makes the time-based hexadecimal identifier that
 * labels error pages.
 */
#include "proxy/client_identity.h"

#include <charconv>
#include <chrono>

namespace quarrow::proxy {

std::string extractClientIP(std::string_view remote_addr) {
  // A bracketed IPv6 form takes what lies between "[" and the first "]". With no "]" it falls
  // through to the port split below.
  if (!remote_addr.empty() && remote_addr.front() == '[') {
    const size_t close = remote_addr.find(']');
    if (close != std::string_view::npos) return std::string(remote_addr.substr(1, close - 1));
  }
  const size_t colon = remote_addr.rfind(':');
  if (colon != std::string_view::npos) return std::string(remote_addr.substr(0, colon));
  return std::string(remote_addr);
}

std::string extractClientIP(const net::http::Request& request) {
  return extractClientIP(request.remote_addr);
}

std::string extractHost(std::string_view host) {
  if (host.empty()) return {};
  if (host.front() == '[') {
    const size_t close = host.find(']');
    // An unmatched "[" leaves the host as it came.
    if (close == std::string_view::npos) return std::string(host);
    return std::string(host.substr(1, close - 1));
  }
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) return std::string(host.substr(0, colon));
  return std::string(host);
}

std::string generateRequestID() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char buf[32];
  // Base 16 with no prefix. A 64-bit value needs at most 16 hex digits, so 32 bytes always
  // suffice.
  const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(ns), 16);
  return std::string(buf, res.ptr);
}

}  // namespace quarrow::proxy
