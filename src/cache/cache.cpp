/*
 * Implements the disk cache. Lookups try the MetaCache first, then read the hash's .meta file, and
 * cache that record only when the hash's stripe generation did not move during the read. Every
 * change to an object's files holds its stripe through StripeChange, whose end bumps the
 * generation. A store runs from Set or SetFromFile into storeBody, which builds the record;
 * publishObject then places body and record, and registerObject fills the key tables, the
 * last-access cell and the eviction queue. Deletes remove the record, the body and the MetaCache
 * entry, then the key mappings; InitCache builds the process-wide instance that Current returns.
 */
#include "cache/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cache/expiry.h"
#include "cache/files.h"
#include "cache/key.h"
#include "common/fnv.h"
#include "logger/logger.h"

namespace quarrow::cache {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
// Bytes of record buffer a thread keeps between reads.
constexpr size_t kRecordBufferKeep = 64 * 1024;

// Null until InitCache stores the cache; it is atomic so that Current can read it from any thread.
std::atomic<Cache*> g_cache{nullptr};

// A shared cell lets touchAccess store a new time through Visit without publishing a new snapshot
// of last_access_.
AccessCell newCell(int64_t seconds) { return std::make_shared<std::atomic<int64_t>>(seconds); }

}  // namespace

int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Cache::Cache(std::string base_path) : base_path_(std::move(base_path)) {
  // Supplies the trailing slash that filePath relies on: base "/c" and hash "ab" give
  // "/c/ab.data". An empty base stays empty, so names are then relative to the working directory.
  if (!base_path_.empty() && base_path_.back() != '/') base_path_ += '/';
  // Without it (no directory yet) reads fall back to whole paths.
  dir_fd_ = ::open(base_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

Cache::~Cache() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::string Cache::filePath(std::string_view hash, std::string_view suffix) const {
  std::string path;
  path.reserve(base_path_.size() + hash.size() + suffix.size());
  path += base_path_;
  path += hash;
  path += suffix;
  return path;
}

std::string Cache::dataPath(std::string_view hash) const { return filePath(hash, kDataSuffix); }

std::string Cache::metaPath(std::string_view hash) const { return filePath(hash, kMetaSuffix); }

std::string Cache::tempPath(std::string_view hash) {
  // The atomic counter keeps names distinct across threads: hash "ab" at sequence 7 gives the base
  // plus "ab.7.tmp".
  return base_path_ + std::string(hash) + "." + std::to_string(temp_seq_.fetch_add(1)) + ".tmp";
}

int Cache::openForRead(std::string_view hash, std::string_view suffix) const {
  char name[64];
  // The name must fit together with its terminating NUL: a 58-character hash plus ".meta" makes 63
  // and fits, while 59 characters fall back to the full path.
  if (dir_fd_ >= 0 && hash.size() + suffix.size() < sizeof name) {
    std::memcpy(name, hash.data(), hash.size());
    std::memcpy(name + hash.size(), suffix.data(), suffix.size());
    name[hash.size() + suffix.size()] = '\0';
    int fd = ::openat(dir_fd_, name, O_RDONLY | O_CLOEXEC);
    // Writers go by path: a directory replaced under the running cache holds the new objects.
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  // Reached when no directory descriptor is held, when the name is too long, or when openat found
  // no such file.
  return ::open(filePath(hash, suffix).c_str(), O_RDONLY | O_CLOEXEC);
}

Cache::Stripe& Cache::stripeOf(std::string_view hash) {
  // FNV-1a of the hash modulo 256: one hash always maps to one stripe, while unrelated hashes may
  // share a stripe and so serialise their changes.
  return stripes_[Fnv1a32(hash) % kStripes];
}

void Cache::touchAccess(std::string_view hash) {
  int64_t seconds = unixSeconds(now());
  // Only hashes that already have a cell are updated; an unregistered hash is ignored, and no
  // table is copied.
  last_access_.Visit(hash, [&](const AccessCell& cell) { cell->store(seconds); });
}

std::shared_ptr<const CacheMeta> Cache::readRecord(std::string_view hash) {
  int fd = openForRead(hash, kMetaSuffix);
  if (fd < 0) return nullptr;
  // Records are read on every lookup the MetaCache misses: one buffer per thread serves them all.
  thread_local std::string buffer;
  auto text = files::readFileInto(fd, buffer, hash);
  ::close(fd);
  if (!text) return nullptr;
  auto meta = DecodeMeta(*text);
  // An unusually large record does not pin its buffer to the thread.
  if (buffer.size() > kRecordBufferKeep) {
    buffer.clear();
    buffer.shrink_to_fit();
  }
  if (!meta) return nullptr;
  return std::make_shared<const CacheMeta>(std::move(*meta));
}

void Cache::cacheRecordIfCurrent(std::string_view hash, uint64_t generation,
                                 std::shared_ptr<const CacheMeta> record) {
  Stripe& stripe = stripeOf(hash);
  // StripeChange bumps the generation in its destructor body, before its lock member is released,
  // so under this lock the generation cannot move between the check and the Set.
  std::lock_guard lock(stripe.mu);
  // A publication or removal since the read may have replaced the record just read.
  if (stripe.generation.load() == generation) meta_cache_.Set(hash, std::move(record));
}

std::shared_ptr<const CacheMeta> Cache::readAndCacheRecord(std::string_view hash) {
  // Taken before the read: if generation 5 is seen and a publish ends meanwhile, the stripe now
  // reads 6, so the record is returned but not cached.
  uint64_t generation = stripeOf(hash).generation.load();
  auto record = readRecord(hash);
  if (record) cacheRecordIfCurrent(hash, generation, record);
  return record;
}

std::shared_ptr<const CacheMeta> Cache::loadRecord(std::string_view hash) {
  if (auto record = meta_cache_.Get(hash)) return record;
  return readAndCacheRecord(hash);
}

void Cache::registerKey(std::string_view key, std::string_view hash) {
  key_to_hash_.Set(key, std::string(hash));
  hash_to_key_.Set(hash, std::string(key));
}

Cache::LookupResult Cache::Lookup(std::string_view key) {
  LookupResult out{hashKey(key), nullptr};
  const std::string& hash = out.hash;
  out.record = meta_cache_.Get(hash);
  if (out.record) {
    // Hits refresh the last-access cell so that eviction sees the object as recently used.
    touchAccess(hash);
    return out;
  }
  bool known = key_to_hash_.Has(key);
  // An unknown key whose data file files::mayExist rules out is a miss, and its record is never
  // opened.
  if (!known && !files::mayExist(dataPath(hash))) return out;
  out.record = readAndCacheRecord(hash);
  if (!out.record) return out;
  // The key enters the tables only once a readable record shows the object exists.
  if (!known) registerKey(key, hash);
  touchAccess(hash);
  return out;
}

std::shared_ptr<const CacheMeta> Cache::GetMeta(std::string_view key) {
  return Lookup(key).record;
}

std::optional<CacheItem> Cache::Get(std::string_view key) {
  std::string hash = hashKey(key);
  bool known = key_to_hash_.Has(key);
  if (!known && !files::mayExist(dataPath(hash))) return std::nullopt;
  auto record = readRecord(hash);
  if (!record) return std::nullopt;
  auto body = files::readFile(dataPath(hash));
  // A body replaced between the two reads belongs to another record.
  if (!body || static_cast<int64_t>(body->size()) != record->ContentLength) return std::nullopt;
  if (!known) registerKey(key, hash);
  return CacheItem{std::move(*body), record->Header,      record->StatusCode,
                   record->ExpiresAt, record->ETag, record->LastChecked};
}

tl::expected<void, PublishFailure> Cache::publishObject(std::string_view hash,
                                                        const std::string& temp_body,
                                                        std::shared_ptr<const CacheMeta> record) {
  std::string data = dataPath(hash);
  std::string meta = metaPath(hash);
  std::string temp_meta = tempPath(hash);
  // Held until the function returns, on success or on any failure, so the generation moves on
  // every exit path.
  StripeChange change(stripeOf(hash));
  // From here until the new record is in place no record describes the body being replaced. No
  // fsync: the order alone protects against a killed process, and import's length check rejects
  // a body that a power failure cut short.
  meta_cache_.Delete(hash);
  files::removeFile(meta);
  // If this rename fails, the old record is already removed, so the hash is left with at most a
  // body and no record.
  if (::rename(temp_body.c_str(), data.c_str()) != 0) {
    return tl::unexpected(PublishFailure{PublishFailure::kBody,
                                         files::osError("rename", temp_body, errno)});
  }
  auto written = files::writeFile(temp_meta, EncodeMeta(*record), kFileMode);
  // A failed record write and a failed rename both end up in written, so one branch below handles
  // both.
  if (written && ::rename(temp_meta.c_str(), meta.c_str()) != 0) {
    written = Fail(files::osError("rename", temp_meta, errno));
  }
  if (!written) {
    files::removeFile(temp_meta);
    // The body just renamed into place is removed as well, so no body remains without its record.
    files::removeFile(data);
    return tl::unexpected(PublishFailure{PublishFailure::kRecord, written.error()});
  }
  // The MetaCache learns the record only after both files are in place.
  meta_cache_.Set(hash, std::move(record));
  return {};
}

Result<void> Cache::replaceRecord(std::string_view hash, std::shared_ptr<const CacheMeta> record) {
  std::string meta = metaPath(hash);
  std::string temp = tempPath(hash);
  StripeChange change(stripeOf(hash));
  // Checked under the stripe lock: a record saying 5000 bytes is refused when the data file now
  // has any other size.
  if (files::fileSize(dataPath(hash)) != record->ContentLength) {
    return Fail("cache object changed: " + std::string(hash));
  }
  auto written = files::writeFile(temp, EncodeMeta(*record), kFileMode);
  if (written && ::rename(temp.c_str(), meta.c_str()) != 0) {
    written = Fail(files::osError("rename", temp, errno));
  }
  if (!written) {
    files::removeFile(temp);
    return written;
  }
  meta_cache_.Set(hash, std::move(record));
  return {};
}

void Cache::registerObject(std::string_view key, std::string_view hash, Time now) {
  registerKey(key, hash);
  int64_t seconds = unixSeconds(now);
  last_access_.Set(hash, newCell(seconds));
  pushEviction(std::string(hash), seconds);
}

namespace {

// Set's size limits, with their log records.
bool admitSize(std::string_view key, int64_t size) {
  // Both bounds are inclusive: a body of exactly kMaxObjectSize or exactly kMinObjectSize bytes is
  // admitted.
  if (size > kMaxObjectSize) {
    logger::App().Debug().Str("key", key).Int("size", size).Msg("Skipping cache: file too large");
    return false;
  }
  if (size < kMinObjectSize) {
    logger::App().Debug().Str("key", key).Int("size", size).Int("minRequired", kMinObjectSize).Msg(
        "Skipping cache: file too small");
    return false;
  }
  return true;
}

}  // namespace

bool Cache::Set(std::string_view key, const CacheItem& item) {
  auto size = static_cast<int64_t>(item.Body.size());
  if (!admitSize(key, size)) return false;
  std::string temp = tempPath(hashKey(key));
  if (auto written = files::writeFile(temp, item.Body, kFileMode); !written) {
    files::removeFile(temp);
    logger::App().Error().Err(written.error()).Msg("Failed to write cache data");
    return false;
  }
  return storeBody(key, temp, size, item);
}

bool Cache::SetFromFile(std::string_view key, const std::string& temp_body, int64_t size,
                        const CacheItem& item) {
  if (!admitSize(key, size)) {
    files::removeFile(temp_body);
    return false;
  }
  return storeBody(key, temp_body, size, item);
}

bool Cache::storeBody(std::string_view key, const std::string& temp, int64_t size,
                      const CacheItem& item) {
  std::string hash = hashKey(key);
  Time stored_at = now();
  auto record = std::make_shared<CacheMeta>(CacheMeta{
      .Key = std::string(key),
      .Header = item.Header,
      .StatusCode = item.StatusCode,
      .ExpiresAt = item.ExpiresAt,
      .ETag = item.ETag,
      .LastChecked = item.LastChecked,
      .ContentLength = size,
      .CachedAt = stored_at,
      .TTL = ttlSeconds(stored_at, item.ExpiresAt),
  });
  if (auto published = publishObject(hash, temp, std::move(record)); !published) {
    bool body = published.error().stage == PublishFailure::kBody;
    // After a body failure the temporary file is still there and is removed here; after a record
    // failure publishObject has already renamed it to the data file and removed that.
    if (body) files::removeFile(temp);
    logger::App().Error().Err(published.error().error).Msg(
        body ? "Failed to write cache data" : "Failed to write cache metadata");
    return false;
  }
  // Registered only after publication succeeded, so a failed store adds nothing to the indexes.
  registerObject(key, hash, stored_at);
  return true;
}

void Cache::UpdateExpiry(std::string_view key, Time expires_at) {
  std::string hash = hashKey(key);
  StripeChange change(stripeOf(hash));
  // Read from the file under the stripe lock, not from the MetaCache; a missing or undecodable
  // record ends the update silently.
  auto text = files::readFile(metaPath(hash));
  if (!text) return;
  auto meta = DecodeMeta(*text);
  if (!meta) return;
  meta->ExpiresAt = expires_at;
  meta->LastChecked = now();
  auto record = std::make_shared<const CacheMeta>(std::move(*meta));
  // Rewritten whole through a temporary file: a crash keeps the old record, never half a new one.
  std::string temp = tempPath(hash);
  auto written = files::writeFile(temp, EncodeMeta(*record), kFileMode);
  // The rename runs only after a successful write; either failure removes the temporary file and
  // leaves the old record on disk.
  if (!written || ::rename(temp.c_str(), metaPath(hash).c_str()) != 0) files::removeFile(temp);
  meta_cache_.Set(hash, std::move(record));
}

std::pair<bool, bool> Cache::removeFiles(std::string_view hash) {
  StripeChange change(stripeOf(hash));
  // The record first: a crash in between leaves a body without record, which import removes.
  bool meta = files::removeFile(metaPath(hash));
  bool data = files::removeFile(dataPath(hash));
  meta_cache_.Delete(hash);
  return {data, meta};
}

bool Cache::deleteItem(std::string_view key) {
  // Prefers the hash registered for the key, and falls back to hashing the key when it was never
  // registered.
  std::string hash = key_to_hash_.Get(key).value_or(hashKey(key));
  auto [data, meta] = removeFiles(hash);
  key_to_hash_.Delete(key);
  hash_to_key_.Delete(hash);
  return data || meta;
}

bool Cache::deleteItemByHash(std::string_view hash) {
  // The reverse table supplies the key so that both directions are dropped; a hash with no
  // registered key skips this step.
  if (auto key = hash_to_key_.Get(hash)) {
    key_to_hash_.Delete(*key);
    hash_to_key_.Delete(hash);
  }
  last_access_.Delete(hash);
  auto [data, meta] = removeFiles(hash);
  return data && meta;
}

void Cache::pushEviction(std::string hash, int64_t access_time) {
  std::lock_guard lock(eviction_mu_);
  eviction_queue_.Push(std::move(hash), access_time);
}

std::optional<evictionItem> Cache::popEviction() {
  std::lock_guard lock(eviction_mu_);
  return eviction_queue_.Pop();
}

size_t Cache::evictionLen() {
  std::lock_guard lock(eviction_mu_);
  return eviction_queue_.Len();
}

Result<void> InitCache(const std::string& path) {
  if (auto made = files::mkdirAll(path, kDirMode); !made) return made;
  // Lives until the process ends: request threads may hold it at any time.
  auto* cache = new Cache(path);
  // Stored before importFromDisk runs, so Current already returns this cache during the import.
  g_cache.store(cache);
  cache->importFromDisk();
  logger::App().Info().Str("path", path).Msg("Cache initialized");
  return {};
}

Cache* Current() { return g_cache.load(); }

std::pair<size_t, size_t> GetCacheMapSizes() {
  Cache* cache = Current();
  if (cache == nullptr) return {0, 0};
  return {cache->keyToHash().Len(), cache->hashToKey().Len()};
}

}  // namespace quarrow::cache
