// Proactive revalidation: objects in demand and close to expiry are checked with their origin
// before they expire, and objects in demand that are cached only as byte-range shards are fetched
// whole. Runs on the control thread as coroutines; requests go out through the zone's balancer and
// the upstream client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "config/config.h"
#include "net/asio.h"

namespace quarrow::cachectl {

struct RevalidationSettings {
  std::chrono::nanoseconds warm_window{std::chrono::minutes(30)};
  int64_t ttl_threshold_percent = 10;
  std::chrono::nanoseconds min_ttl{std::chrono::minutes(10)};
  int64_t concurrency = 10;
  bool promote_to_full = true;
  int64_t max_promote_size = config::kDefaultMaxPromoteSize;

  static RevalidationSettings From(const config::AppConfig& cfg);
};

enum class Outcome { kSuccess, kSkipped, kFailed };
// "success", "skipped", "failed": log counts and metric labels.
std::string_view OutcomeText(Outcome outcome);

// The counts of one pass, as added to the revalidation metric.
struct PassCounts {
  int64_t revalidated = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  size_t promotions = 0;  // promotion tasks started
};

// One pass: picks the candidates, revalidates and promotes at most `concurrency` at a time on the
// caller's executor, and returns when all of them have finished. Promotions run only in a pass
// that revalidates at least one object.
awaitable<PassCounts> proactiveRevalidation(cache::Cache& cache,
                                            const RevalidationSettings& settings);

// Asks the origin whether the object of `key` changed: 304 renews its record, 200 replaces body
// and record. `record` is never changed.
awaitable<Outcome> revalidateItem(cache::Cache& cache, const std::string& key,
                                  const std::string& hash,
                                  std::shared_ptr<const cache::CacheMeta> record);

// Fetches the object of `key` whole and, once stored, removes its shards. Records its outcome in
// the promotion metric and returns it.
awaitable<Outcome> promoteToFullFile(cache::Cache& cache, const std::string& key,
                                     int64_t max_size);

}  // namespace quarrow::cachectl
