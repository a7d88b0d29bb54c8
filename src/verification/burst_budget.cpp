/*
 * Counts challenge charges per client key in shards, each a map from key to a shared entry under a
 * shared mutex. The entry holds an atomic count and the time last seen. ConsumeChallenge finds or
 * creates the entry under the shard lock, then charges it with atomics alone. Passing the ban
 * threshold removes the entry. ResetOnSuccess forgets a client, and CleanupStale drops entries not
 * seen within the ttl.
 */
#include "verification/burst_budget.h"

#include <mutex>

#include "verification/clock.h"

namespace quarrow::verification {

BudgetTracker::Charge BudgetTracker::charge(budgetShard& shard, std::string_view key,
                                            BudgetEntry& entry, int64_t now, int64_t burstBudget,
                                            int64_t banThreshold) {
  // The increment needs no shard lock, and n is this charge's position. With burst 3 and ban 5,
  // charges 1-3 are within the burst, 4-5 are refused, the 6th bans and erases the entry, and the
  // 7th starts again at 1.
  const int64_t n = entry.count.fetch_add(1) + 1;
  entry.lastSeen.store(now);
  if (n > banThreshold) {
    std::unique_lock lock(shard.mu);
    // Only this entry: a charge after another ban may already have started a fresh one.
    auto it = shard.entries.find(key);
    if (it != shard.entries.end() && it->second.get() == &entry) shard.entries.erase(it);
    return {false, true};
  }
  return {n <= burstBudget, false};
}

BudgetTracker::Charge BudgetTracker::ConsumeChallenge(std::string_view clientKey,
                                                      int64_t burstBudget, int64_t banThreshold) {
  const int64_t now = NowUnix();
  budgetShard& shard = shards_[getBudgetShardIndex(clientKey)];
  EntryPtr entry;
  {
    // The shared_ptr copied out keeps the entry alive after unlocking, even if a ban or sweep
    // erases it from the map.
    std::shared_lock lock(shard.mu);
    if (auto it = shard.entries.find(clientKey); it != shard.entries.end()) entry = it->second;
  }
  if (!entry) {
    std::unique_lock lock(shard.mu);
    // The map is searched again under the exclusive lock, because another charge may have inserted
    // the key after the shared lock was released.
    if (auto it = shard.entries.find(clientKey); it != shard.entries.end()) {
      entry = it->second;  // another charge created it meanwhile
    } else {
      auto fresh = std::make_shared<BudgetEntry>();
      fresh->count.store(1);
      fresh->lastSeen.store(now);
      shard.entries.emplace(std::string(clientKey), std::move(fresh));
      return {true, false};  // the first charge is always allowed
    }
  }
  return charge(shard, clientKey, *entry, now, burstBudget, banThreshold);
}

void BudgetTracker::ResetOnSuccess(std::string_view clientKey) {
  budgetShard& shard = shards_[getBudgetShardIndex(clientKey)];
  std::unique_lock lock(shard.mu);
  if (auto it = shard.entries.find(clientKey); it != shard.entries.end()) shard.entries.erase(it);
}

int64_t BudgetTracker::CleanupStale(std::chrono::nanoseconds ttl) {
  // The cutoff is in Unix seconds; entries whose lastSeen is strictly earlier are removed.
  const int64_t cutoff = UnixSeconds(Now() - std::chrono::duration_cast<Clock::duration>(ttl));
  int64_t removed = 0;
  for (budgetShard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    removed += static_cast<int64_t>(std::erase_if(shard.entries, [&](const auto& kv) {
      return kv.second->lastSeen.load() < cutoff;
    }));
  }
  return removed;
}

int64_t BudgetTracker::GetEntryCount() const {
  int64_t total = 0;
  for (const budgetShard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    total += static_cast<int64_t>(shard.entries.size());
  }
  return total;
}

BudgetTracker& Budgets() {
  static BudgetTracker* tracker = new BudgetTracker();  // lives until exit, like the sweep
  return *tracker;
}

}  // namespace quarrow::verification
