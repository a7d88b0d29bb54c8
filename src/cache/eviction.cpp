// Keeping the cache within bounds: eviction of the least recently used objects while the disk is
// short of space, and removal of objects long expired. Both run on the control thread.
#include <dirent.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "cache/cache.h"
#include "cache/files.h"
#include "logger/logger.h"

namespace quarrow::cache {
namespace {

// The file system is asked again only after this many evictions: one query per object would cost
// more than the deletions it measures.
constexpr size_t kEvictionsPerSpaceCheck = 10;

}  // namespace

Result<uint64_t> Cache::freeSpace() const {
  struct statvfs st {};
  if (::statvfs(base_path_.c_str(), &st) != 0) return Fail(files::osError("statfs", base_path_, errno));
  // What an unprivileged writer can still use: the blocks reserved for root do not count.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

size_t Cache::checkEviction(const AgeObserver& observe_age) {
  uint64_t min_free = min_free_space_.load();
  if (min_free == 0) return 0;
  auto space = freeSpace();
  if (!space) {
    logger::App().Error().Err(space.error()).Msg("Failed to check disk space");
    return 0;
  }
  uint64_t free = *space;
  if (free >= min_free) return 0;
  logger::App().Warn().Uint("freeSpace", free).Uint("minFree", min_free).Msg(
      "Low disk space, starting eviction");

  size_t evicted = 0;
  while (free < min_free || key_to_hash_.Len() > kEvictionKeyLimit) {
    auto item = popEviction();
    if (!item) {
      logger::App().Warn().Msg("Eviction queue empty but disk still full");
      break;
    }
    std::optional<int64_t> last_access;
    last_access_.Visit(item->hash, [&](const AccessCell& cell) { last_access = cell->load(); });
    if (last_access && *last_access > item->accessTime) {
      // Used since it was queued: back in line with its latest use.
      pushEviction(std::move(item->hash), *last_access);
      continue;
    }
    if (deleteItemByHash(item->hash)) {
      ++evicted;
      if (observe_age) observe_age(static_cast<double>(unixSeconds(now()) - item->accessTime));
    } else {
      // Already gone (purged or cleaned up): only its access entry was left.
      last_access_.Delete(item->hash);
    }
    if (evicted % kEvictionsPerSpaceCheck == 0) {
      if (auto again = freeSpace()) free = *again;
    }
  }
  if (evicted > 0) logger::App().Info().Uint("count", evicted).Msg("Eviction complete");
  return evicted;
}

bool Cache::removeIfExpired(std::string_view hash, Time at) {
  // Decided and done under the hash's stripe, so that a fill publishing a fresh object meanwhile
  // is never removed on the strength of the record it replaced.
  StripeChange change(stripeOf(hash));
  auto record = readRecord(hash);
  if (!record || at <= record->ExpiresAt + kExpiredGrace) return false;
  files::removeFile(metaPath(hash));
  files::removeFile(dataPath(hash));
  meta_cache_.Delete(hash);
  return true;
}

size_t Cache::cleanup() {
  DIR* d = ::opendir(base_path_.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> hashes;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (entry->d_type == DT_DIR || !name.ends_with(kMetaSuffix)) continue;
    hashes.emplace_back(name.substr(0, name.size() - kMetaSuffix.size()));
  }
  ::closedir(d);

  Time at = now();
  size_t count = 0;
  for (const auto& hash : hashes) {
    if (!removeIfExpired(hash, at)) continue;
    if (auto key = hash_to_key_.Get(hash)) {
      key_to_hash_.Delete(*key);
      hash_to_key_.Delete(hash);
    }
    ++count;
  }
  if (count > 0) logger::App().Debug().Uint("count", count).Msg("Cleaned up expired cache items");
  return count;
}

}  // namespace quarrow::cache
