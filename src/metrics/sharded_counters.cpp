#include "metrics/sharded_counters.h"

#include "common/fnv.h"

namespace quarrow::metrics {

size_t shardedCounters::ShardOf(std::string_view key) { return Fnv1a32(key) & (kShards - 1); }

void shardedCounters::Add(std::string_view key, uint64_t n) {
  counterShard& shard = shards_[ShardOf(key)];
  std::lock_guard lock(shard.mu);
  if (auto it = shard.counters.find(key); it != shard.counters.end()) {
    it->second += n;
  } else {
    shard.counters.emplace(std::string(key), n);
  }
}

CountTable shardedCounters::Snapshot() const {
  CountTable out;
  for (const counterShard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [key, count] : shard.counters) out[key] += count;
  }
  return out;
}

std::vector<std::pair<std::string, uint64_t>> shardedCounters::Take() {
  std::vector<std::pair<std::string, uint64_t>> out;
  CountTable taken;
  for (counterShard& shard : shards_) {
    {
      std::lock_guard lock(shard.mu);
      if (shard.counters.empty()) continue;
      taken.swap(shard.counters);
    }
    for (auto& node : taken) out.emplace_back(node.first, node.second);
    taken.clear();
  }
  return out;
}

}  // namespace quarrow::metrics
