// Verification sessions: one per challenge page that asked for a challenge, valid for 300 s,
// held in a sharded store and filed by creation minute so that expiry never scans the store. Also
// the success window that switches new sessions to captcha while many visitors pass.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atomicmap/map.h"
#include "verification/clock.h"

namespace quarrow::verification {

inline constexpr std::string_view kChallengeSimple = "simple";
inline constexpr std::string_view kChallengeCaptcha = "captcha";

inline constexpr int64_t kMaxSessions = 500000;
inline constexpr std::chrono::seconds kSessionLifetime{300};
inline constexpr int64_t kSuccessWindowSeconds = 600;
// New sessions are "captcha" while the window holds more successes than this.
inline constexpr int64_t kCaptchaSwitchThreshold = 5;
inline constexpr size_t kStoreShards = 64;

struct Session {
  std::string ID;
  std::string Type;  // kChallengeSimple or kChallengeCaptcha
  std::string NormalizedIP;
  std::string OriginalPath;
  Clock::time_point CreatedAt;
  std::string Challenge;
  int64_t Difficulty = 0;
};
using SessionPtr = std::shared_ptr<const Session>;

// The shard of a key in the 64-shard tables: low 6 bits of its FNV-1a hash.
size_t getShardIndex(std::string_view key);

class SessionStore {
 public:
  explicit SessionStore(int64_t max_sessions = kMaxSessions) : maxSessions_(max_sessions) {}

  // False when the store is full. Setting an existing ID replaces its session, nothing else.
  bool Set(const std::string& id, SessionPtr session);
  // Null when absent.
  SessionPtr Get(std::string_view id) const;
  void Delete(std::string_view id);
  // Removes the sessions created in `minute` (Unix seconds / 60) that are still held.
  int64_t cleanupBucket(int64_t minute);

  int64_t TotalCount() const { return totalCount_.load(std::memory_order_relaxed); }

 private:
  struct sessionShard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, SessionPtr, atomicmap::TextHash, std::equal_to<>> sessions;
  };

  std::array<sessionShard, kStoreShards> shards_;
  std::atomic<int64_t> totalCount_{0};
  int64_t maxSessions_;
  std::mutex bucketMu_;
  std::unordered_map<int64_t, std::vector<std::string>> buckets_;  // guarded by bucketMu_
};

// The process-wide store.
SessionStore& Sessions();

// 32 hex characters of fresh random bytes; a longer time-based text when the source fails.
std::string GenerateSessionID();
// Null when the store is full.
SessionPtr CreateSession(std::string_view normalizedIP, std::string_view originalPath);
// The session while it is at most 300 s old; an older one is deleted. Null otherwise.
SessionPtr GetSession(std::string_view sessionID);
// Sweeps the ten minute-buckets from 6 to 15 minutes ago.
void CleanupExpiredSessions();
void IncrementSuccessfulValidations();
// Successes counted in the current window.
int64_t SuccessWindowCount();

}  // namespace quarrow::verification
