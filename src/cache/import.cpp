// Start-up import: registers the complete objects found on disk and removes what earlier runs left
// half-done.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <unordered_set>

#include "cache/cache.h"
#include "cache/files.h"
#include "logger/logger.h"

namespace quarrow::cache {
namespace {

constexpr std::string_view kTempSuffix = ".tmp";

struct Listing {
  std::vector<std::string> data;             // hashes with a body
  std::unordered_set<std::string> meta;      // hashes with a record
  std::vector<std::string> temps;            // file names
};

bool isDirectory(const std::string& dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  std::string path = dir + entry.d_name;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<Listing> listDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(files::osError("open", dir, errno));
  Listing out;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || isDirectory(dir, *entry)) continue;
    if (name.ends_with(kTempSuffix)) {
      out.temps.emplace_back(name);
    } else if (name.ends_with(kDataSuffix)) {
      out.data.emplace_back(name.substr(0, name.size() - kDataSuffix.size()));
    } else if (name.ends_with(kMetaSuffix)) {
      out.meta.emplace(name.substr(0, name.size() - kMetaSuffix.size()));
    }
  }
  ::closedir(d);
  return out;
}

int64_t sizeAt(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// What one import thread found.
struct Found {
  std::vector<std::pair<std::string, std::string>> key_to_hash;
  std::vector<std::pair<std::string, std::string>> hash_to_key;
  std::vector<std::pair<std::string, AccessCell>> access;
  std::vector<evictionItem> queue;
};

}  // namespace

void Cache::importFromDisk() {
  auto listing = listDirectory(base_path_);
  if (!listing) {
    logger::App().Warn().Err(listing.error()).Msg("Failed to read cache directory");
    return;
  }
  int64_t import_time = unixSeconds(now());
  // Temporary files belong to fills that died with an earlier run.
  for (const auto& name : listing->temps) files::removeFile(base_path_ + name);
  // A record without its body: the object is gone (its removal was cut short).
  std::unordered_set<std::string_view> bodies(listing->data.begin(), listing->data.end());
  for (const auto& hash : listing->meta) {
    if (!bodies.contains(hash)) files::removeFile(metaPath(hash));
  }

  int dir_fd = ::open(base_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto importOne = [&](const std::string& hash, Found& found) {
    if (!listing->meta.contains(hash)) {
      // A body whose record never got written: its store was cut short.
      files::removeFile(dataPath(hash));
      return;
    }
    // Relative to the open directory: no walk of the directory's path per record.
    auto text = files::readFileAt(dir_fd, hash + std::string(kMetaSuffix));
    if (!text) return;
    auto meta = DecodeMeta(*text);
    if (!meta) {
      logger::App().Debug().Str("hash", hash).Msg("Invalid cache metadata, skipping");
      return;
    }
    if (sizeAt(dir_fd, hash + std::string(kDataSuffix)) != meta->ContentLength) {
      // A body that does not match its record was cut short; serving it would send a torn object.
      files::removeFile(metaPath(hash));
      files::removeFile(dataPath(hash));
      return;
    }
    if (meta->Key.empty()) {
      logger::App().Debug().Str("hash", hash).Msg(
          "Cache metadata missing key, skipping map registration");
    } else {
      found.key_to_hash.emplace_back(meta->Key, hash);
      found.hash_to_key.emplace_back(hash, std::move(meta->Key));
    }
    found.access.emplace_back(hash, std::make_shared<std::atomic<int64_t>>(import_time));
    found.queue.push_back(evictionItem{hash, import_time});
  };

  // On a cold disk each record read waits for the device: several threads keep a queue of reads
  // in flight, which is what an SSD needs to reach its throughput.
  size_t threads = std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 4, 8);
  const auto& hashes = listing->data;
  std::vector<Found> found(threads);
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t i = t; i < hashes.size(); i += threads) importOne(hashes[i], found[t]);
    });
  }
  for (auto& w : workers) w.join();
  if (dir_fd >= 0) ::close(dir_fd);

  // One publication per shard for the whole import, however many objects there are.
  Found all = std::move(found[0]);
  for (size_t t = 1; t < threads; ++t) {
    auto append = [](auto& to, auto& from) {
      to.insert(to.end(), std::make_move_iterator(from.begin()),
                std::make_move_iterator(from.end()));
    };
    append(all.key_to_hash, found[t].key_to_hash);
    append(all.hash_to_key, found[t].hash_to_key);
    append(all.access, found[t].access);
    append(all.queue, found[t].queue);
  }
  size_t count = all.access.size();
  // The four indexes are independent: fill them side by side.
  std::thread forward([&] { key_to_hash_.BulkSet(std::move(all.key_to_hash)); });
  std::thread backward([&] { hash_to_key_.BulkSet(std::move(all.hash_to_key)); });
  std::thread access([&] { last_access_.BulkSet(std::move(all.access)); });
  {
    std::lock_guard lock(eviction_mu_);
    eviction_queue_.PushAll(std::move(all.queue));
  }
  forward.join();
  backward.join();
  access.join();
  if (count > 0) {
    logger::App().Info().Uint("count", count).Msg("Imported cache items from disk");
  }
}

}  // namespace quarrow::cache
