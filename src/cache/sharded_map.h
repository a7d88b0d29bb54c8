// The cache's key tables. They are written on every fill, so they follow the rule for write-heavy
// tables: shards, each a reader/writer lock and a table of its own. A write touches one entry of
// one shard, so its cost stays flat from a thousand objects to millions (a copy-on-write table
// would copy the shard, or the whole table, on every fill). A lookup holds its shard's lock in
// shared mode for the probe alone; a walk sees each shard as one snapshot copied under that lock,
// never the whole table at one instant.
//
// A table holds millions of keys, and a probe of a table that size is a chain of cache and TLB
// misses: each shard is an open-addressing table of (hash, entry) slots, linear probing, with
// the key stored inside its entry. A lookup costs one 64-bit hash of the key (its top bits pick
// the shard, its low bits the slot), one slot line and one entry whose hash matched; a node-based
// table costs a bucket, the node before, the node and the key's own allocation.
#pragma once

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrow::cache {

template <class V>
class ShardedMap {
 public:
  static constexpr size_t kShards = 1024;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;
  ~ShardedMap() {
    for (Shard& shard : shards_) shard.table.freeEntries();
  }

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
    uint64_t h = hashOf(key);
    const Shard& shard = shards_[shardIndex(h)];
    std::shared_lock lock(shard.mu);
    const Entry* e = shard.table.find(h, key);
    if (e == nullptr) return false;
    fn(e->value);
    return true;
  }

  void Set(std::string_view key, V value) {
    uint64_t h = hashOf(key);
    Shard& shard = shards_[shardIndex(h)];
    std::unique_lock lock(shard.mu);
    shard.table.reserve(shard.table.size() + 1);
    if (shard.table.assign(h, key, std::move(value))) len_.fetch_add(1, std::memory_order_relaxed);
  }

  void Delete(std::string_view key) {
    uint64_t h = hashOf(key);
    Shard& shard = shards_[shardIndex(h)];
    Entry* removed;
    {
      std::unique_lock lock(shard.mu);
      removed = shard.table.erase(h, key);
    }
    if (removed != nullptr) {
      len_.fetch_sub(1, std::memory_order_relaxed);
      Entry::destroy(removed);  // outside the lock: a value's destructor may be dear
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
        shard.table.forEach([&](const Entry& e) { snapshot.emplace_back(e.key(), e.value); });
      }
      for (const auto& [k, v] : snapshot) {
        if (!fn(k, v)) return;
      }
    }
  }

  // Adds many entries taking each shard's lock once and growing its table at most once (start-up
  // import).
  void BulkSet(std::vector<std::pair<std::string, V>> entries) {
    std::vector<std::pair<uint64_t, uint32_t>> order;  // (hash, entry), grouped by shard
    order.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      order.emplace_back(hashOf(entries[i].first), static_cast<uint32_t>(i));
    }
    // The shard is the hash's top bits: sorting by hash groups each shard's entries.
    std::sort(order.begin(), order.end());
    for (size_t from = 0; from < order.size();) {
      size_t shard_index = shardIndex(order[from].first);
      size_t to = from;
      while (to < order.size() && shardIndex(order[to].first) == shard_index) ++to;
      Shard& shard = shards_[shard_index];
      std::unique_lock lock(shard.mu);
      shard.table.reserve(shard.table.size() + (to - from));
      for (; from < to; ++from) {
        auto& [k, v] = entries[order[from].second];
        if (shard.table.assign(order[from].first, k, std::move(v))) {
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
      old.freeEntries();  // outside the lock
    }
  }

 private:
  // A value and its key, in one allocation: the key's bytes follow the entry.
  struct Entry {
    V value;
    uint32_t key_size;

    std::string_view key() const {
      return {reinterpret_cast<const char*>(this + 1), key_size};
    }
    static Entry* make(std::string_view key, V&& value) {
      void* raw = ::operator new(sizeof(Entry) + key.size());
      auto* e = new (raw) Entry{std::move(value), static_cast<uint32_t>(key.size())};
      std::memcpy(reinterpret_cast<char*>(e + 1), key.data(), key.size());
      return e;
    }
    static void destroy(Entry* e) {
      e->~Entry();
      ::operator delete(e);
    }
  };

  // One shard's open-addressing table: a power-of-two array of slots, linear probing, deletion by
  // shifting the following run back (no tombstones, so a probe always ends at an empty slot).
  class Table {
   public:
    Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    size_t size() const { return size_; }

    const Entry* find(uint64_t h, std::string_view key) const {
      if (slots_ == nullptr) return nullptr;
      for (size_t i = h & mask_;; i = (i + 1) & mask_) {
        const Slot& s = slots_[i];
        if (s.entry == nullptr) return nullptr;
        if (s.hash == h && s.entry->key() == key) return s.entry;
      }
    }

    // Room for `n` entries within the load limit (3/4).
    void reserve(size_t n) {
      size_t capacity = slots_ ? mask_ + 1 : 0;
      if (n * 4 <= capacity * 3) return;
      size_t want = std::max<size_t>(capacity, 8);
      while (n * 4 > want * 3) want *= 2;
      rehash(want);
    }

    // Inserts or overwrites; true when the key is new. Call reserve first.
    bool assign(uint64_t h, std::string_view key, V&& value) {
      size_t i = h & mask_;
      for (;; i = (i + 1) & mask_) {
        Slot& s = slots_[i];
        if (s.entry == nullptr) break;
        if (s.hash == h && s.entry->key() == key) {
          s.entry->value = std::move(value);
          return false;
        }
      }
      slots_[i] = Slot{h, Entry::make(key, std::move(value))};
      ++size_;
      return true;
    }

    // Unlinks the entry of `key` and hands it to the caller to free; null when absent.
    Entry* erase(uint64_t h, std::string_view key) {
      if (slots_ == nullptr) return nullptr;
      size_t hole = h & mask_;
      for (;; hole = (hole + 1) & mask_) {
        Slot& s = slots_[hole];
        if (s.entry == nullptr) return nullptr;
        if (s.hash == h && s.entry->key() == key) break;
      }
      Entry* removed = slots_[hole].entry;
      // Move back every later entry of the run whose home slot does not lie after the hole
      // (cyclically), so no probe meets an empty slot before its key.
      for (size_t j = (hole + 1) & mask_; slots_[j].entry != nullptr; j = (j + 1) & mask_) {
        size_t home = slots_[j].hash & mask_;
        if (((j - home) & mask_) >= ((j - hole) & mask_)) {
          slots_[hole] = slots_[j];
          hole = j;
        }
      }
      slots_[hole] = Slot{};
      --size_;
      return removed;
    }

    template <class F>
    void forEach(F&& fn) const {
      if (slots_ == nullptr) return;
      for (size_t i = 0; i <= mask_; ++i) {
        if (slots_[i].entry != nullptr) fn(*slots_[i].entry);
      }
    }

    void freeEntries() {
      forEach([](const Entry& e) { Entry::destroy(const_cast<Entry*>(&e)); });
      slots_.reset();
      mask_ = 0;
      size_ = 0;
    }

    void swap(Table& other) {
      std::swap(slots_, other.slots_);
      std::swap(mask_, other.mask_);
      std::swap(size_, other.size_);
    }

   private:
    struct Slot {
      uint64_t hash = 0;
      Entry* entry = nullptr;  // null: empty
    };

    void rehash(size_t capacity) {
      std::unique_ptr<Slot[]> old = std::move(slots_);
      size_t old_capacity = old ? mask_ + 1 : 0;
      slots_ = std::make_unique<Slot[]>(capacity);
      mask_ = capacity - 1;
      for (size_t i = 0; i < old_capacity; ++i) {
        if (old[i].entry == nullptr) continue;
        size_t j = old[i].hash & mask_;
        while (slots_[j].entry != nullptr) j = (j + 1) & mask_;
        slots_[j] = old[i];
      }
    }

    std::unique_ptr<Slot[]> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
  };

  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Table table;
  };

  static uint64_t hashOf(std::string_view key) { return XXH3_64bits(key.data(), key.size()); }
  // The top bits: independent of the low bits that pick a slot within the shard.
  static size_t shardIndex(uint64_t h) { return static_cast<size_t>(h >> 54); }
  static_assert(kShards == size_t{1} << 10);

  std::array<Shard, kShards> shards_;
  std::atomic<size_t> len_{0};
};

}  // namespace quarrow::cache
