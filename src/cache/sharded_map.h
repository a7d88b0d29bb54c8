// The cache's key tables. They are written on every fill, so they follow the rule for write-heavy
// tables: shards chosen by FNV-1a of the key, each a reader/writer lock and a plain hash table. A
// write touches one entry of one shard, so its cost stays flat from a thousand objects to
// millions (a copy-on-write table would copy the shard, or the whole table, on every fill). A
// lookup holds its shard's lock in shared mode for the probe alone; a walk sees each shard as one
// snapshot copied under that lock, never the whole table at one instant.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "atomicmap/map.h"
#include "common/fnv.h"

namespace quarrow::cache {

template <class V>
class ShardedMap {
 public:
  using Table = std::unordered_map<std::string, V, atomicmap::TextHash, std::equal_to<>>;

  static constexpr size_t kShards = 1024;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::optional<V> Get(std::string_view key) const {
    std::optional<V> out;
    Visit(key, [&](const V& v) { out.emplace(v); });
    return out;
  }
  bool Has(std::string_view key) const {
    return Visit(key, [](const V&) {});
  }
  // Calls `fn(value)` under the shard's shared lock; returns whether `key` was present. `fn` must
  // be short and must not touch this map.
  template <class F>
  bool Visit(std::string_view key, F&& fn) const {
    const Shard& shard = shardOf(key);
    std::shared_lock lock(shard.mu);
    auto it = shard.table.find(key);
    if (it == shard.table.end()) return false;
    fn(it->second);
    return true;
  }

  void Set(std::string_view key, V value) {
    Shard& shard = shardOf(key);
    std::unique_lock lock(shard.mu);
    if (shard.table.insert_or_assign(std::string(key), std::move(value)).second) {
      len_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void Delete(std::string_view key) {
    Shard& shard = shardOf(key);
    std::unique_lock lock(shard.mu);
    if (auto it = shard.table.find(key); it != shard.table.end()) {
      shard.table.erase(it);
      len_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  size_t Len() const { return len_.load(std::memory_order_relaxed); }

  // Calls `fn(key, value)` for every entry, shard by shard, each shard as a snapshot taken under
  // its lock (so `fn` may write to this map); stops when `fn` returns false.
  template <class F>
  void Range(F&& fn) const {
    std::vector<std::pair<std::string, V>> snapshot;
    for (const Shard& shard : shards_) {
      snapshot.clear();
      {
        std::shared_lock lock(shard.mu);
        snapshot.assign(shard.table.begin(), shard.table.end());
      }
      for (const auto& [k, v] : snapshot) {
        if (!fn(k, v)) return;
      }
    }
  }

  // Adds many entries taking each shard's lock once (start-up import).
  void BulkSet(std::vector<std::pair<std::string, V>> entries) {
    std::vector<std::pair<uint32_t, uint32_t>> order;  // (shard, entry)
    order.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      order.emplace_back(static_cast<uint32_t>(index(entries[i].first)), static_cast<uint32_t>(i));
    }
    std::sort(order.begin(), order.end());
    for (size_t from = 0; from < order.size();) {
      size_t to = from;
      while (to < order.size() && order[to].first == order[from].first) ++to;
      Shard& shard = shards_[order[from].first];
      std::unique_lock lock(shard.mu);
      shard.table.reserve(shard.table.size() + (to - from));
      for (; from < to; ++from) {
        auto& [k, v] = entries[order[from].second];
        if (shard.table.insert_or_assign(std::move(k), std::move(v)).second) {
          len_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  }

  // Empties every shard; a lookup sees its key's shard either before or after.
  void Clear() {
    for (Shard& shard : shards_) {
      Table old;
      {
        std::unique_lock lock(shard.mu);
        old.swap(shard.table);
        len_.fetch_sub(old.size(), std::memory_order_relaxed);
      }
    }  // entries are freed outside the lock
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    Table table;
  };

  static size_t index(std::string_view key) { return Fnv1a32(key) % kShards; }
  Shard& shardOf(std::string_view key) { return shards_[index(key)]; }
  const Shard& shardOf(std::string_view key) const { return shards_[index(key)]; }

  std::array<Shard, kShards> shards_;
  std::atomic<size_t> len_{0};
};

}  // namespace quarrow::cache
