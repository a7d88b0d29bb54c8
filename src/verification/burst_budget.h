// The per-client burst budget: how often one client may be shown the challenge page before it is
// refused (429), and the threshold past which it counts as banned and starts afresh.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "atomicmap/map.h"
#include "verification/session.h"

namespace quarrow::verification {

class BudgetTracker {
 public:
  struct Charge {
    bool allowed = false;  // the challenge page may be shown
    bool banned = false;   // the ban threshold was crossed by this charge
  };

  // Charges one challenge to `clientKey` (the normalised client address).
  Charge ConsumeChallenge(std::string_view clientKey, int64_t burstBudget, int64_t banThreshold);
  void ResetOnSuccess(std::string_view clientKey);
  // Removes the entries last charged longer than `ttl` ago; returns how many.
  int64_t CleanupStale(std::chrono::nanoseconds ttl);
  int64_t GetEntryCount() const;

 private:
  // Counted and stamped outside the shard lock, so several charges of one client run at once.
  struct BudgetEntry {
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> lastSeen{0};
  };
  using EntryPtr = std::shared_ptr<BudgetEntry>;
  struct budgetShard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, EntryPtr, atomicmap::TextHash, std::equal_to<>> entries;
  };

  Charge charge(budgetShard& shard, std::string_view key, BudgetEntry& entry, int64_t now,
                int64_t burstBudget, int64_t banThreshold);

  std::array<budgetShard, kStoreShards> shards_;
};

// The same shard choice as the session store.
inline size_t getBudgetShardIndex(std::string_view key) { return getShardIndex(key); }

// The process-wide tracker.
BudgetTracker& Budgets();

}  // namespace quarrow::verification
