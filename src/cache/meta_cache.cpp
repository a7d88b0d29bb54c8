/*
 * Keeps parsed records in 32 maps, each with its own lock, chosen by a hash of the key. Lookups
 * and Len take a shard's lock in shared mode and writes take it exclusively, so Clear and Len see
 * one shard at a time, never the whole cache at one instant.
 */
#include "cache/meta_cache.h"

#include <mutex>

namespace quarrow::cache {

size_t MetaCache::shardOf(std::string_view hash) {
  uint32_t s = 0;
  for (char c : hash) s = s * 31 + static_cast<unsigned char>(c);
  return s & (kShards - 1);
}

std::shared_ptr<const CacheMeta> MetaCache::Get(std::string_view hash) const {
  const Shard& shard = shards_[shardOf(hash)];
  std::shared_lock lock(shard.mu);
  auto it = shard.items.find(hash);
  return it == shard.items.end() ? nullptr : it->second;
}

void MetaCache::Set(std::string_view hash, std::shared_ptr<const CacheMeta> record) {
  Shard& shard = shards_[shardOf(hash)];
  std::unique_lock lock(shard.mu);
  // Example: with 2001 records, the first record in the map's iteration order is erased before the
  // new one goes in, which leaves 2001.
  if (shard.items.size() > kShardCapacity) shard.items.erase(shard.items.begin());
  shard.items.insert_or_assign(std::string(hash), std::move(record));
}

void MetaCache::Delete(std::string_view hash) {
  Shard& shard = shards_[shardOf(hash)];
  std::unique_lock lock(shard.mu);
  if (auto it = shard.items.find(hash); it != shard.items.end()) shard.items.erase(it);
}

void MetaCache::Clear() {
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    shard.items.clear();
  }
}

size_t MetaCache::Len() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.items.size();
  }
  return n;
}

}  // namespace quarrow::cache
