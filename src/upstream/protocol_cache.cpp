/*
 * Keeps a process-wide table from upstream host to the protocol it last answered with and that
 * entry's expiry time. A reader takes an immutable snapshot without locking. A writer copies the
 * whole table under a mutex, changes the copy and publishes it. getProtocol drops entries it finds
 * expired. setProtocol and updateCacheFromResponse write an entry that lasts
 * kProtocolCacheLifetime from `now`.
 */
#include "upstream/protocol_cache.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quarrow::upstream {
namespace {

// A minimal copy-on-write table: readers load the current snapshot without locking; a writer
// copies it under a mutex and publishes the copy. It holds one entry per upstream address.
class protocolCache {
 public:
  using Table = std::unordered_map<std::string, cachedProtocol>;

  // A reader keeps the snapshot it loaded alive through its shared_ptr, even after a writer has
  // published a newer table.
  std::shared_ptr<const Table> Load() const { return table_.load(std::memory_order_acquire); }

  template <class F>
  void Update(F change) {
    // Writers are serialised, so two updates started from the same table cannot drop each other's
    // change.
    std::lock_guard lock(write_mu_);
    auto next = std::make_shared<Table>(*table_.load(std::memory_order_acquire));
    change(*next);
    table_.store(std::move(next), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const Table>> table_{std::make_shared<const Table>()};
  std::mutex write_mu_;
};

protocolCache& cache() {
  static protocolCache c;
  return c;
}

}  // namespace

Protocol getProtocol(std::string_view host, ProtocolClock::time_point now) {
  auto table = cache().Load();
  auto it = table->find(std::string(host));
  if (it == table->end()) return ProtocolUnknown;
  // The comparison is strict: an entry set at t expires at t+300s, and a lookup at exactly t+300s
  // still returns its protocol.
  if (it->second.ExpiresAt < now) {
    cache().Update([&](protocolCache::Table& t) {
      auto cur = t.find(std::string(host));
      // Only if nobody renewed it since we looked.
      if (cur != t.end() && cur->second.ExpiresAt < now) t.erase(cur);
    });
    return ProtocolUnknown;
  }
  return it->second.protocol;
}

void setProtocol(std::string_view host, Protocol p, ProtocolClock::time_point now) {
  cache().Update([&](protocolCache::Table& t) {
    t[std::string(host)] = cachedProtocol{p, now + kProtocolCacheLifetime};
  });
}

void updateCacheFromResponse(std::string_view host, const net::client::ClientResponse& response,
                             ProtocolClock::time_point now) {
  // Other versions, such as 3 or 0, leave the table as it was.
  if (response.proto_major == 2) {
    setProtocol(host, ProtocolHTTP2, now);
  } else if (response.proto_major == 1) {
    setProtocol(host, ProtocolHTTP1, now);
  }
}

size_t protocolCacheSize() { return cache().Load()->size(); }

void clearProtocolCache() {
  cache().Update([](protocolCache::Table& t) { t.clear(); });
}

}  // namespace quarrow::upstream
