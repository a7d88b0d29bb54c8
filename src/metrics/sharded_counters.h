// Request-path counters keyed by text: 32 shards, each a mutex and a table, the shard chosen by the
// low 5 bits of the key's FNV-1a hash. A count costs one hash, one uncontended lock and one table
// update; the labelled registry series are fed from here once per scrape.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarrow::metrics {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using CountTable = std::unordered_map<std::string, uint64_t, TextHash, std::equal_to<>>;

class shardedCounters {
 public:
  static constexpr size_t kShards = 32;

  void Inc(std::string_view key) { Add(key, 1); }
  void Add(std::string_view key, uint64_t n);

  // The counts of all shards, each shard read under its lock; the table keeps them.
  CountTable Snapshot() const;

  // Takes every count out of the table and leaves it empty. Each shard is swapped out in one
  // locked step, so an increment lands either in what is taken now or in what a later call
  // takes, never in both and never in neither.
  std::vector<std::pair<std::string, uint64_t>> Take();

  static size_t ShardOf(std::string_view key);

 private:
  struct alignas(64) counterShard {
    mutable std::mutex mu;
    CountTable counters;
  };
  std::array<counterShard, kShards> shards_;
};

}  // namespace quarrow::metrics
