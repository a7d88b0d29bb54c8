// The process-wide request limiter (per-minute windows per key) and the client-address
// normalisation that every per-client key uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarrow::ratelimit {

class Limiter;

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
