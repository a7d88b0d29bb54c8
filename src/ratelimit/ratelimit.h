// The process-wide request limiter (per-minute windows per key) and the client-address
// normalisation that every per-client key uses.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "atomicmap/map.h"

namespace quarrow::ratelimit {

// Wall clock source; tests inject a fake one. A plain function pointer keeps `check` free of an
// indirect call through std::function.
using WallClock = std::chrono::system_clock::time_point (*)();
inline std::chrono::system_clock::time_point systemNow() {
  return std::chrono::system_clock::now();
}

inline constexpr size_t kLimiterShards = 64;
inline constexpr std::chrono::seconds kLimiterSweepPeriod{60};

// Counts requests per key in one-minute windows that end on whole clock minutes. Each key lives in
// one of 64 shards, each a mutex and a table; a check holds exactly one shard lock.
class Limiter {
 public:
  explicit Limiter(WallClock clock = &systemNow) : clock_(clock) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // True when the request is allowed (and counted), false when refused. The first request of a
  // window is always allowed, whatever the limit.
  bool check(std::string_view key, int64_t limit);
  // Drops every window that ended before now.
  void Sweep();
  // Keys held over all shards, read one shard after another.
  size_t KeyCount() const;

  // 0 to 63: the low six bits of the key's FNV-1a hash.
  static size_t getShard(std::string_view key);

 private:
  struct window {
    int64_t count = 0;
    std::chrono::system_clock::time_point expiresAt;
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, window, atomicmap::TextHash, std::equal_to<>> windows;
  };

  WallClock clock_;
  std::array<Shard, kLimiterShards> shards_;
};

// Creates the limiter and its sweep and the bandwidth limiter; later calls do nothing.
void Init();
// The process-wide limiter; nullptr until Init ran (callers then allow everything).
Limiter* GetLimiter();
// Keys held over all shards; 0 before Init.
size_t GetKeyCount();

// True when one more request under `key` is allowed in the current minute (and counts it).
bool Check(Limiter& limiter, std::string_view key, int64_t limit);

// Dotted IPv4, or the IPv6 /56 prefix followed by "/56"; text that is not an address unchanged.
std::string NormalizeIP(std::string_view text);
// The same for a parsed address (IPv4 held IPv4-mapped); empty text when absent.
std::string NormalizeIPParsed(const std::optional<std::array<uint8_t, 16>>& address);

}  // namespace quarrow::ratelimit
