// The cache's key tables: many small copy-on-write maps instead of one big one. A write copies only
// the shard its key falls in, so its cost stays flat as the cache grows to millions of objects,
// while reads keep the lock-free snapshot lookups of atomicmap::Map. A walk sees each shard as one
// snapshot, not the whole table at one instant.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atomicmap/map.h"
#include "common/fnv.h"

namespace quarrow::cache {

template <class V>
class ShardedMap {
 public:
  using Shard = atomicmap::Map<V>;
  using Table = typename Shard::Table;

  // About 60 entries per shard at a million keys: a write copies a few kilobytes at most.
  static constexpr size_t kShards = size_t{1} << 14;

  ShardedMap() : shards_(new std::atomic<Shard*>[kShards]()) {}
  ~ShardedMap() {
    for (size_t i = 0; i < kShards; ++i) delete shards_[i].load();
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::optional<V> Get(std::string_view key) const {
    const Shard* shard = find(key);
    return shard ? shard->Get(key) : std::nullopt;
  }
  bool Has(std::string_view key) const {
    return Visit(key, [](const V&) {});
  }
  // Calls `fn(value)` while the shard's snapshot is held; returns whether `key` was present.
  template <class F>
  bool Visit(std::string_view key, F&& fn) const {
    const Shard* shard = find(key);
    return shard && shard->Visit(key, std::forward<F>(fn));
  }

  void Set(std::string_view key, V value) {
    make(index(key)).Update([&](Table& t) {
      if (t.insert_or_assign(std::string(key), std::move(value)).second) len_.fetch_add(1);
    });
  }

  // Removes `key`; a key that is absent costs a lookup, not a copy.
  void Delete(std::string_view key) {
    Shard* shard = find(key);
    if (shard == nullptr || !Has(key)) return;
    shard->Update([&](Table& t) {
      if (auto it = t.find(key); it != t.end()) {
        t.erase(it);
        len_.fetch_sub(1);
      }
    });
  }

  size_t Len() const { return len_.load(std::memory_order_relaxed); }

  // Calls `fn(key, value)` for every entry, shard by shard, each shard as one snapshot; stops
  // when `fn` returns false.
  template <class F>
  void Range(F&& fn) const {
    for (size_t i = 0; i < kShards; ++i) {
      const Shard* shard = shards_[i].load(std::memory_order_acquire);
      auto snapshot = shard ? shard->Load() : nullptr;
      if (!snapshot) continue;
      for (const auto& [k, v] : *snapshot) {
        if (!fn(k, v)) return;
      }
    }
  }

  // Adds many entries with one publication per shard touched (start-up import).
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
      make(order[from].first).Update([&](Table& t) {
        for (size_t j = from; j < to; ++j) {
          auto& [k, v] = entries[order[j].second];
          if (t.insert_or_assign(std::move(k), std::move(v)).second) len_.fetch_add(1);
        }
      });
      from = to;
    }
  }

  // Empties every shard. A lookup sees its key's shard either before or after; no shard is ever
  // seen half-emptied.
  void Clear() {
    for (size_t i = 0; i < kShards; ++i) {
      Shard* shard = shards_[i].load(std::memory_order_acquire);
      if (shard == nullptr || shard->Len() == 0) continue;
      if (auto old = shard->Swap(Table{})) len_.fetch_sub(old->size());
    }
  }

 private:
  static size_t index(std::string_view key) { return Fnv1a32(key) & (kShards - 1); }

  const Shard* find(std::string_view key) const {
    return shards_[index(key)].load(std::memory_order_acquire);
  }
  Shard* find(std::string_view key) { return shards_[index(key)].load(std::memory_order_acquire); }

  // Shards are made on first write, so a small cache costs little more than the slot array.
  Shard& make(size_t i) {
    Shard* shard = shards_[i].load(std::memory_order_acquire);
    if (shard != nullptr) return *shard;
    auto fresh = std::make_unique<Shard>();
    if (shards_[i].compare_exchange_strong(shard, fresh.get(), std::memory_order_acq_rel)) {
      return *fresh.release();
    }
    return *shard;
  }

  std::unique_ptr<std::atomic<Shard*>[]> shards_;
  std::atomic<size_t> len_{0};
};

}  // namespace quarrow::cache
