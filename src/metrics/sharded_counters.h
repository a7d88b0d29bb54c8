// Request-path counters keyed by text: 32 shards, each a mutex and a table, the shard chosen by the
// low 5 bits of the key's FNV-1a hash. A key's count is an atomic cell that stays where it is once
// made: a writer that counts the same key again and again looks its cell up once (Cell) and adds
// to it without the lock. The labelled registry series are fed from here once per scrape.
#pragma once

#include <array>
#include <atomic>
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
using CountCell = std::atomic<uint64_t>;

class shardedCounters {
 public:
  static constexpr size_t kShards = 32;

  void Inc(std::string_view key) { Add(key, 1); }
  void Add(std::string_view key, uint64_t n) { Cell(key).fetch_add(n, std::memory_order_relaxed); }

  // The cell counting `key`, made at 0 on first use. It lives as long as the table, so a writer
  // may keep it and add to it from any thread.
  CountCell& Cell(std::string_view key);

  // The keys counted since the last Take and their counts, each shard read under its lock; the
  // table keeps them.
  CountTable Snapshot() const;

  // Takes every count out of the table, leaving each cell at 0. A cell is emptied by one atomic
  // exchange, so an increment lands either in what is taken now or in what a later call takes,
  // never in both and never in neither.
  std::vector<std::pair<std::string, uint64_t>> Take();

  static size_t ShardOf(std::string_view key);

 private:
  struct alignas(64) counterShard {
    mutable std::mutex mu;
    // Node-based: a cell keeps its address while the table grows.
    std::unordered_map<std::string, CountCell, TextHash, std::equal_to<>> counters;
  };
  std::array<counterShard, kShards> shards_;
};

}  // namespace quarrow::metrics
