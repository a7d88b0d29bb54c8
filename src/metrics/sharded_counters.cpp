/*
 * Counts text keys across kShards shards, where each shard's mutex guards only its own table, so
 * keys in different shards do not contend. Snapshot and Take walk the shards one at a time, so
 * neither sees all shards at a single instant.
 */
#include "metrics/sharded_counters.h"

#include "common/fnv.h"

namespace quarrow::metrics {

// The mask equals a modulo only because kShards is a power of two: with 32 the mask is 31, which
// keeps the hash's low 5 bits.
size_t shardedCounters::ShardOf(std::string_view key) { return Fnv1a32(key) & (kShards - 1); }

CountCell& shardedCounters::Cell(std::string_view key) {
  counterShard& shard = shards_[ShardOf(key)];
  std::lock_guard lock(shard.mu);
  auto it = shard.counters.find(key);
  // The lookup by string_view relies on the transparent hash and equal_to<>, so only a miss builds
  // a std::string key.
  if (it == shard.counters.end()) it = shard.counters.try_emplace(std::string(key), 0).first;
  return it->second;
}

CountTable shardedCounters::Snapshot() const {
  CountTable out;
  for (const counterShard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [key, cell] : shard.counters) {
      // Zero cells are left out, so a key whose count was taken stays out of the table until it is
      // counted again.
      if (uint64_t n = cell.load(std::memory_order_relaxed)) out[key] += n;
    }
  }
  return out;
}

std::vector<std::pair<std::string, uint64_t>> shardedCounters::Take() {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (counterShard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (auto& [key, cell] : shard.counters) {
      if (uint64_t n = cell.exchange(0, std::memory_order_relaxed)) out.emplace_back(key, n);
    }
  }
  return out;
}

}  // namespace quarrow::metrics
