// What each upstream is known to speak, remembered for five minutes after the last success, so
// an origin that answers over TCP is not tried over HTTP/3 on every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "net/client/client.h"

namespace quarrow::upstream {

enum Protocol : int {
  ProtocolUnknown = 0,  // nothing known: try HTTP/3 first
  ProtocolHTTP3 = 1,
  ProtocolHTTP2 = 2,  // a TCP request was answered over HTTP/2
  ProtocolHTTP1 = 3,  // a TCP request was answered over HTTP/1.x
};

inline constexpr std::chrono::seconds kProtocolCacheLifetime{300};

using ProtocolClock = std::chrono::steady_clock;

struct cachedProtocol {
  Protocol protocol = ProtocolUnknown;
  ProtocolClock::time_point ExpiresAt;
};

// `host` is the upstream's host and port as they stand in the upstream request's URL.
// An expired entry is removed when looked up and counts as unknown.
Protocol getProtocol(std::string_view host, ProtocolClock::time_point now = ProtocolClock::now());
void setProtocol(std::string_view host, Protocol p,
                 ProtocolClock::time_point now = ProtocolClock::now());
// Records HTTP/2 or HTTP/1.x from a TCP response; other protocols change nothing.
void updateCacheFromResponse(std::string_view host, const net::client::ClientResponse& response,
                             ProtocolClock::time_point now = ProtocolClock::now());
// Entries in the cache, expired ones included until looked up (the protocol cache size gauge).
size_t protocolCacheSize();
void clearProtocolCache();

}  // namespace quarrow::upstream
