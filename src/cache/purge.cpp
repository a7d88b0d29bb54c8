// Removing cached objects on request: everything, by key prefix, or by key.
#include <dirent.h>

#include "cache/cache.h"
#include "cache/files.h"
#include "logger/logger.h"

namespace quarrow::cache {

Result<void> Cache::PurgeAll() {
  DIR* d = ::opendir(base_path_.c_str());
  if (d == nullptr) return Fail(files::osError("open", base_path_, errno));
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || entry->d_type == DT_DIR) continue;
    // Anything else goes: bodies, records, fills in progress (their rename then fails).
    files::removeFile(base_path_ + entry->d_name);
  }
  ::closedir(d);
  key_to_hash_.Clear();
  hash_to_key_.Clear();
  // A lookup that read a record before the files went must not put it back after the clear.
  for (Stripe& stripe : stripes_) StripeChange change(stripe);
  meta_cache_.Clear();
  logger::App().Info().Msg("Purged all cache items");
  return {};
}

Result<void> Cache::PurgePrefix(std::string_view prefix) {
  std::vector<std::string> keys;
  key_to_hash_.Range([&](const std::string& key, const std::string&) {
    if (key.starts_with(prefix)) keys.push_back(key);
    return true;
  });
  size_t count = 0;
  for (const auto& key : keys) count += deleteItem(key) ? 1 : 0;
  logger::App().Info().Str("prefix", prefix).Uint("count", count).Msg(
      "Purged cache items by prefix");
  return {};
}

Result<void> Cache::PurgeURLs(const std::vector<std::string>& keys) {
  size_t count = 0;
  for (const auto& key : keys) count += deleteItem(key) ? 1 : 0;
  logger::App().Info().Uint("count", count).Msg("Purged specific cache items");
  return {};
}

}  // namespace quarrow::cache
