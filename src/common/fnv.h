// 32-bit FNV-1a: the cheap, stable hash that picks shards of sharded tables and upstreams by key.
// Stable across processes and builds, so a key keeps its shard or upstream on every node.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarrow {

inline constexpr uint32_t kFnv32OffsetBasis = 2166136261u;
inline constexpr uint32_t kFnv32Prime = 16777619u;

// Folds `bytes` into a running hash; start from kFnv32OffsetBasis.
constexpr uint32_t Fnv1a32Update(uint32_t hash, std::string_view bytes) {
  for (char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= kFnv32Prime;
  }
  return hash;
}

constexpr uint32_t Fnv1a32(std::string_view bytes) {
  return Fnv1a32Update(kFnv32OffsetBasis, bytes);
}

}  // namespace quarrow
