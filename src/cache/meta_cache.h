// Parsed records kept in memory so that a hit never reads its ".meta" file. Bounded per shard; when
// a shard is full an arbitrary record makes room (there is no recency order).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "atomicmap/map.h"
#include "cache/meta.h"

namespace quarrow::cache {

class MetaCache {
 public:
  static constexpr size_t kShards = 32;
  // A shard holding more than this many records drops one before taking another, so it never
  // holds more than kShardCapacity + 1.
  static constexpr size_t kShardCapacity = 2000;

  // The record stored for `hash`, or null. Records are shared and never changed in place.
  std::shared_ptr<const CacheMeta> Get(std::string_view hash) const;
  void Set(std::string_view hash, std::shared_ptr<const CacheMeta> record);
  void Delete(std::string_view hash);
  // Drops every record.
  void Clear();
  size_t Len() const;

  // s = s * 31 + byte over the hash's bytes, low five bits.
  static size_t shardOf(std::string_view hash);

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const CacheMeta>, atomicmap::TextHash,
                       std::equal_to<>>
        items;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace quarrow::cache
