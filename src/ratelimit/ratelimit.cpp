/*
 * Counts requests per key in fixed one-minute windows and turns client addresses into limiter
 * keys. check hashes a key to one shard and locks it, then starts, renews or counts that key's
 * window. Sweep later drops windows that have ended. Init publishes one limiter through an atomic
 * pointer and also starts the bandwidth limiter.
 */
#include "ratelimit/ratelimit.h"

#include <arpa/inet.h>

#include <atomic>

#include "common/address.h"
#include "common/fnv.h"
#include "ratelimit/bandwidth.h"
#include "ratelimit/sweep.h"

namespace quarrow::ratelimit {
namespace {

using std::chrono::system_clock;

// Seven bytes are the first 56 bits, so every address in one IPv6 /56 maps to one key.
constexpr size_t kIPv6PrefixBytes = 7;  // /56

std::atomic<Limiter*> g_limiter{nullptr};

system_clock::time_point windowEnd(system_clock::time_point now) {
  // For example, 12:03:41 gives 12:04:00.
  return std::chrono::floor<std::chrono::minutes>(now) + std::chrono::minutes(1);
}

// True for the ::ffff:a.b.c.d layout: ten zero bytes followed by two 0xff bytes.
bool isIPv4Mapped(const std::array<uint8_t, 16>& a) {
  for (size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

// The mask works as a modulo because kLimiterShards is a power of two.
size_t Limiter::getShard(std::string_view key) { return Fnv1a32(key) & (kLimiterShards - 1); }

bool Limiter::check(std::string_view key, int64_t limit) {
  const system_clock::time_point now = clock_();
  Shard& shard = shards_[getShard(key)];
  std::lock_guard lock(shard.mu);
  auto it = shard.windows.find(key);
  if (it == shard.windows.end()) {
    shard.windows.emplace(std::string(key), window{1, windowEnd(now)});
    return true;
  }
  window& w = it->second;
  // A request exactly at the end still belongs to the window; only a later one opens the next.
  if (now > w.expiresAt) {
    w = window{1, windowEnd(now)};
    return true;
  }
  // With a limit of 3, counts 1, 2 and 3 are allowed, and the fourth request is refused until the
  // window ends.
  if (w.count >= limit) return false;
  ++w.count;
  return true;
}

void Limiter::Sweep() {
  for (Shard& shard : shards_) {
    const system_clock::time_point now = clock_();
    std::lock_guard lock(shard.mu);
    std::erase_if(shard.windows, [now](const auto& entry) { return entry.second.expiresAt < now; });
  }
}

size_t Limiter::KeyCount() const {
  size_t total = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    total += shard.windows.size();
  }
  return total;
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_limiter.store(detail::createWithSweep<Limiter>(kLimiterSweepPeriod),
                    std::memory_order_release);
    InitBandwidth();
  });
}

Limiter* GetLimiter() { return g_limiter.load(std::memory_order_acquire); }

size_t GetKeyCount() {
  const Limiter* limiter = GetLimiter();
  return limiter ? limiter->KeyCount() : 0;
}

bool Check(Limiter& limiter, std::string_view key, int64_t limit) {
  return limiter.check(key, limit);
}

std::string NormalizeIPParsed(const std::optional<std::array<uint8_t, 16>>& address) {
  if (!address) return {};
  char text[INET6_ADDRSTRLEN];
  if (isIPv4Mapped(*address)) {
    inet_ntop(AF_INET, address->data() + 12, text, sizeof(text));
    return text;
  }
  std::array<uint8_t, 16> prefix{};
  std::copy_n(address->begin(), kIPv6PrefixBytes, prefix.begin());
  // For example, 2001:db8:1234:5678::1 keeps its first seven bytes and becomes
  // 2001:db8:1234:5600::/56.
  inet_ntop(AF_INET6, prefix.data(), text, sizeof(text));
  std::string out(text);
  out += "/56";
  return out;
}

std::string NormalizeIP(std::string_view text) {
  auto parsed = ParseAddress(text);
  if (!parsed) return std::string(text);
  return NormalizeIPParsed(parsed);
}

}  // namespace quarrow::ratelimit
