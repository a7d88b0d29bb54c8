#include "upstream/protocol_cache.h"

#include <optional>

#include "atomicmap/map.h"

namespace quarrow::upstream {
namespace {

// Read on every upstream request, written when an upstream's protocol is learnt or renewed.
atomicmap::Map<cachedProtocol>& cache() {
  static atomicmap::Map<cachedProtocol> c;
  return c;
}

}  // namespace

Protocol getProtocol(std::string_view host, ProtocolClock::time_point now) {
  std::optional<cachedProtocol> entry = cache().Get(host);
  if (!entry) return ProtocolUnknown;
  if (entry->ExpiresAt < now) {
    cache().Update([&](auto& table) {
      auto it = table.find(host);
      // Only if nobody renewed it since we looked.
      if (it != table.end() && it->second.ExpiresAt < now) table.erase(it);
    });
    return ProtocolUnknown;
  }
  return entry->protocol;
}

void setProtocol(std::string_view host, Protocol p, ProtocolClock::time_point now) {
  cache().Set(host, cachedProtocol{p, now + kProtocolCacheLifetime});
}

void updateCacheFromResponse(std::string_view host, const net::client::ClientResponse& response,
                             ProtocolClock::time_point now) {
  if (response.proto_major == 2) {
    setProtocol(host, ProtocolHTTP2, now);
  } else if (response.proto_major == 1) {
    setProtocol(host, ProtocolHTTP1, now);
  }
}

size_t protocolCacheSize() { return cache().Len(); }

void clearProtocolCache() {
  cache().Update([](auto& table) { table.clear(); });
}

}  // namespace quarrow::upstream
