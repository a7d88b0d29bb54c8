// The disk cache store: one flat directory holding, per object, its body (hash + ".data") and its
// record (hash + ".meta"), with in-memory indexes in front of the files.
//
// Files are the truth; the tables are indexes of what is known to be on disk. An object is
// published in an order that never lets a record describe a body that is not complete: the old
// record goes first, the finished body is renamed into place, the new record follows (written to a
// temporary file and renamed). Start-up import keeps only complete pairs and removes leftovers,
// so a process killed at any moment never leaves an object that would be served partially.
//
// Threads: lookups run on request workers (a record not in the MetaCache costs one small read);
// every method that writes files blocks and belongs on the control thread or the I/O pool
// (io_pool.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/eviction_queue.h"
#include "cache/meta.h"
#include "cache/meta_cache.h"
#include "cache/sharded_map.h"
#include "common/result.h"

namespace quarrow::cache {

// Last access in Unix seconds, shared by every snapshot of the last-access table.
using AccessCell = std::shared_ptr<std::atomic<int64_t>>;

// Why publishObject failed: the body could not be moved into place, or its record not written.
struct PublishFailure {
  enum Stage { kBody, kRecord } stage;
  Error error;
};

class Cache {
 public:
  explicit Cache(std::string base_path);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The record of `key`, found by hash alone; expiry is the caller's business. Null when there is
  // no readable record.
  std::shared_ptr<const CacheMeta> GetMeta(std::string_view key);
  // GetMeta that also gives the key's hash, for a caller that goes on to serve the object.
  struct LookupResult {
    std::string hash;
    std::shared_ptr<const CacheMeta> record;
  };
  LookupResult Lookup(std::string_view key);
  // Record and whole body, read from disk (the MetaCache is neither used nor filled).
  std::optional<CacheItem> Get(std::string_view key);
  // Stores a whole object given in memory; bodies outside 100..104857600 bytes are refused.
  bool Set(std::string_view key, const CacheItem& item);
  // After a 304: new expiry, LastChecked now; failures end it silently.
  void UpdateExpiry(std::string_view key, Time expires_at);
  // True when at least one of the two files was removed; the key leaves the tables either way.
  bool deleteItem(std::string_view key);
  // True only when both files were removed (eviction counts those).
  bool deleteItemByHash(std::string_view hash);
  // Stores the current time in the hash's last-access cell, if it has one.
  void touchAccess(std::string_view hash);
  // Registers the objects already on disk; run once, before the cache serves.
  void importFromDisk();

  void SetMinFreeSpace(uint64_t bytes) { min_free_space_.store(bytes); }
  uint64_t minFreeSpace() const { return min_free_space_.load(); }

  // ---- maintenance (control thread) ----

  // While the file system holding the cache has less than the minimum free space, deletes the
  // least recently used objects; an object used since it was queued goes back in line. Each
  // evicted object's seconds in the queue go to `observe_age`. Returns how many were evicted.
  using AgeObserver = std::function<void(double seconds)>;
  size_t checkEviction(const AgeObserver& observe_age = {});
  // Deletes the objects whose record says they expired more than kExpiredGrace ago; returns how
  // many.
  size_t cleanup();

  // The cache's notion of the current time (access times, store times, expiry). Tests substitute
  // their own clock; null restores the system clock. Set it before the cache is shared.
  void SetClock(std::function<Time()> clock) { clock_ = std::move(clock); }
  Time now() const { return clock_ ? clock_() : Clock::now(); }

  // Removes every file of the directory and empties the indexes; fails only when the directory
  // cannot be listed.
  Result<void> PurgeAll();
  // Deletes every registered object whose key begins with `prefix`.
  Result<void> PurgePrefix(std::string_view prefix);
  // Deletes the objects of the given keys.
  Result<void> PurgeURLs(const std::vector<std::string>& keys);

  // ---- for the writers of objects (whole stores, streaming fills, shards, revalidation) ----

  const std::string& basePath() const { return base_path_; }
  std::string dataPath(std::string_view hash) const;
  std::string metaPath(std::string_view hash) const;
  // A fresh temporary name for a body or record of `hash`, unique within the process and ending
  // in ".tmp" (import removes such leftovers).
  std::string tempPath(std::string_view hash);
  // Opens the hash's file with `suffix` (".data", ".meta") for reading, relative to the directory
  // held open since construction; -1 with errno on failure.
  int openForRead(std::string_view hash, std::string_view suffix) const;

  // Moves the finished body `temp_body` into place as the hash's ".data" and writes `record` as
  // its ".meta", then stores the record in the MetaCache. On a record failure the body is removed
  // again; on a body failure `temp_body` is left to the caller.
  tl::expected<void, PublishFailure> publishObject(std::string_view hash,
                                                   const std::string& temp_body,
                                                   std::shared_ptr<const CacheMeta> record);
  // Rewrites the record of a published object whole (temporary file, then rename) and stores it
  // in the MetaCache. Refused when the hash's body is not one of the record's length: the object
  // was removed or replaced meanwhile, and a record must never describe another body.
  Result<void> replaceRecord(std::string_view hash, std::shared_ptr<const CacheMeta> record);
  // Enters a published object into the key tables, the last-access table and the eviction queue.
  void registerObject(std::string_view key, std::string_view hash, Time now);
  // Stores the finished body file `temp_body` (`size` bytes) as the object of `key`, as Set stores
  // a body given in memory: the same size limits, record and registration. `item.Body` is
  // ignored. The temporary file is gone afterwards, stored or not.
  bool SetFromFile(std::string_view key, const std::string& temp_body, int64_t size,
                   const CacheItem& item);

  // The hash's record from the MetaCache, else from its ".meta" file (then cached). Null when it
  // cannot be read or decoded.
  std::shared_ptr<const CacheMeta> loadRecord(std::string_view hash);

  // ---- indexes ----

  ShardedMap<std::string>& keyToHash() { return key_to_hash_; }
  ShardedMap<std::string>& hashToKey() { return hash_to_key_; }
  ShardedMap<AccessCell>& lastAccessMap() { return last_access_; }
  MetaCache& metaCache() { return meta_cache_; }
  void pushEviction(std::string hash, int64_t access_time);
  std::optional<evictionItem> popEviction();
  size_t evictionLen();

 private:
  // Serialises the publication, rewrite and removal of one hash's files. The generation lets a
  // reader that read a record without the lock store it in the MetaCache only if nothing was
  // published or removed meanwhile.
  struct alignas(64) Stripe {
    std::mutex mu;
    std::atomic<uint64_t> generation{0};
  };
  static constexpr size_t kStripes = 256;
  Stripe& stripeOf(std::string_view hash);
  // Holds a stripe for a change to the hash's files; the generation moves on when it ends, so a
  // record read by anyone during the change is never cached.
  class StripeChange {
   public:
    explicit StripeChange(Stripe& stripe) : stripe_(stripe), lock_(stripe.mu) {}
    ~StripeChange() { stripe_.generation.fetch_add(1); }

   private:
    Stripe& stripe_;
    std::lock_guard<std::mutex> lock_;
  };

  // The base path, the hash and `suffix`: every file of an object is named this way.
  std::string filePath(std::string_view hash, std::string_view suffix) const;
  std::shared_ptr<const CacheMeta> readRecord(std::string_view hash);
  std::shared_ptr<const CacheMeta> readAndCacheRecord(std::string_view hash);
  void cacheRecordIfCurrent(std::string_view hash, uint64_t generation,
                            std::shared_ptr<const CacheMeta> record);
  std::pair<bool, bool> removeFiles(std::string_view hash);
  bool storeBody(std::string_view key, const std::string& temp, int64_t size,
                 const CacheItem& item);
  bool removeIfExpired(std::string_view hash, Time now);
  Result<uint64_t> freeSpace() const;
  void registerKey(std::string_view key, std::string_view hash);

  std::string base_path_;
  // The directory, so that a lookup opens one name instead of walking the whole path.
  int dir_fd_ = -1;
  ShardedMap<std::string> key_to_hash_;
  ShardedMap<std::string> hash_to_key_;
  std::atomic<uint64_t> min_free_space_{0};
  ShardedMap<AccessCell> last_access_;
  evictionQueue eviction_queue_;
  std::mutex eviction_mu_;
  MetaCache meta_cache_;
  std::array<Stripe, kStripes> stripes_;
  std::atomic<uint64_t> temp_seq_{0};
  std::function<Time()> clock_;
};

// The endings of an object's two file names after its hash.
inline constexpr std::string_view kDataSuffix = ".data";
inline constexpr std::string_view kMetaSuffix = ".meta";

// An expired object stays on disk this long: it can still be revalidated and served after a 304.
inline constexpr std::chrono::seconds kExpiredGrace{3600};
// Once low disk space started an eviction, it also goes on while more keys than this are known.
inline constexpr size_t kEvictionKeyLimit = 1000000;

// Creates the directory (mode 0755, with parents; that error is returned unchanged), builds the
// process-wide cache, imports what is on disk and logs "Cache initialized".
Result<void> InitCache(const std::string& path);

// The process-wide cache; null before InitCache.
Cache* Current();

// Entries of the key-to-hash and hash-to-key tables; (0, 0) before InitCache.
std::pair<size_t, size_t> GetCacheMapSizes();

// Unix seconds of `t`.
int64_t unixSeconds(Time t);

}  // namespace quarrow::cache
