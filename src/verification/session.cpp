/*
 * Keeps challenge sessions in 64 hash-sharded maps and also files each new ID under its creation
 * minute, so the periodic sweep can drop whole minutes without scanning the shards. CreateSession
 * draws an ID, reads the success window to choose a simple or captcha challenge, attaches a proof
 * of work and stores the session. GetSession applies the 300-second lifetime when a session is
 * read. IncrementSuccessfulValidations feeds the same fixed window that CreateSession reads.
 */
#include "verification/session.h"

#include <array>
#include <ctime>

#include "common/fnv.h"
#include "verification/crypto.h"
#include "verification/pow.h"

namespace quarrow::verification {
namespace {

// A fixed window: it starts at the first event after the previous one ran out. Two atomics
// without a lock; a roll-over racing with increments may lose a few counts, which only shifts
// the captcha switch.
struct SuccessWindow {
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> windowStart{0};
};

SuccessWindow& successWindow() {
  static SuccessWindow window;
  return window;
}

// Integer division files all sessions created in the same Unix minute together; a creation time of
// 125 s gives minute 2.
int64_t creationMinute(const Session& s) { return UnixSeconds(s.CreatedAt) / 60; }

// Date, time of day with nanoseconds and zone: unique per call as long as the clock moves.
std::string timeText(Clock::time_point t) {
  // The nanosecond remainder supplies the fraction that to_time_t drops; gmtime_r gives UTC, which
  // matches the fixed "+0000 UTC" suffix.
  const std::time_t secs = Clock::to_time_t(t);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() %
      1000000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::array<char, 64> buf{};
  const size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
  std::array<char, 32> frac{};
  std::snprintf(frac.data(), frac.size(), ".%09lld +0000 UTC", static_cast<long long>(nanos));
  return std::string(buf.data(), n) + frac.data();
}

}  // namespace

// Masking equals a modulo only because kStoreShards is a power of two; with 64 shards it keeps the
// low 6 bits.
size_t getShardIndex(std::string_view key) { return Fnv1a32(key) & (kStoreShards - 1); }

bool SessionStore::Set(const std::string& id, SessionPtr session) {
  // Checked before any lock: concurrent inserts may overshoot the capacity by a few.
  if (totalCount_.load(std::memory_order_relaxed) >= maxSessions_) return false;
  const int64_t minute = creationMinute(*session);
  sessionShard& shard = shards_[getShardIndex(id)];
  bool existed = false;
  {
    std::unique_lock lock(shard.mu);
    // insert_or_assign moves the session in either case; inserted tells a new ID from a
    // replacement.
    auto [it, inserted] = shard.sessions.insert_or_assign(id, std::move(session));
    existed = !inserted;
  }
  // A replacement leaves the count and the buckets unchanged, so the ID stays filed under the
  // minute of its first session.
  if (existed) return true;
  // Counted and filed after the shard lock is released; bucketMu_ is a separate lock, so filing
  // never holds a shard lock.
  totalCount_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(bucketMu_);
  buckets_[minute].push_back(id);
  return true;
}

SessionPtr SessionStore::Get(std::string_view id) const {
  const sessionShard& shard = shards_[getShardIndex(id)];
  std::shared_lock lock(shard.mu);
  auto it = shard.sessions.find(id);
  return it == shard.sessions.end() ? nullptr : it->second;
}

void SessionStore::Delete(std::string_view id) {
  sessionShard& shard = shards_[getShardIndex(id)];
  std::unique_lock lock(shard.mu);
  auto it = shard.sessions.find(id);
  // The bucket entry stays behind; when its minute is swept, erase finds nothing and it counts 0.
  if (it == shard.sessions.end()) return;
  shard.sessions.erase(it);
  totalCount_.fetch_sub(1, std::memory_order_relaxed);
}

int64_t SessionStore::cleanupBucket(int64_t minute) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(bucketMu_);
    auto it = buckets_.find(minute);
    if (it == buckets_.end()) return 0;
    // The bucket is taken out and erased under bucketMu_ before any shard is touched, so a shard
    // lock is never held together with bucketMu_.
    ids = std::move(it->second);
    buckets_.erase(it);
  }
  int64_t removed = 0;
  for (const std::string& id : ids) {
    sessionShard& shard = shards_[getShardIndex(id)];
    std::unique_lock lock(shard.mu);
    // erase returns 0 for IDs already deleted, so removed counts only sessions that were still
    // held.
    removed += static_cast<int64_t>(shard.sessions.erase(id));
  }
  totalCount_.fetch_sub(removed, std::memory_order_relaxed);
  return removed;
}

SessionStore& Sessions() {
  static SessionStore* store = new SessionStore();  // lives until exit: the sweep may still run
  return *store;
}

std::string GenerateSessionID() {
  std::array<uint8_t, 16> bytes;
  if (RandomBytes(bytes)) return HexEncode(bytes);
  // The fallback ID is two hex characters per character of the time text, far longer than 32
  // characters.
  return HexEncode(timeText(Now()));
}

SessionPtr CreateSession(std::string_view normalizedIP, std::string_view originalPath) {
  std::string id = GenerateSessionID();
  SuccessWindow& window = successWindow();
  const Clock::time_point now = Now();
  const int64_t now_unix = UnixSeconds(now);
  // The window is rolled here too, so after a quiet spell longer than 600 s the count is reset
  // before it decides the type.
  if (now_unix - window.windowStart.load() > kSuccessWindowSeconds) {
    window.windowStart.store(now_unix);
    window.count.store(0);
  }
  auto session = std::make_shared<Session>();
  session->ID = id;
  // The count must exceed 5: at six successes in the window new sessions are captcha, at five they
  // stay simple.
  session->Type = window.count.load() > kCaptchaSwitchThreshold ? kChallengeCaptcha
                                                                  : kChallengeSimple;
  session->NormalizedIP = normalizedIP;
  session->OriginalPath = originalPath;
  session->CreatedAt = now;
  POWChallenge pow = GeneratePOWChallenge();
  session->Challenge = std::move(pow.challenge);
  session->Difficulty = pow.difficulty;
  // The captcha carries part of the proof, so its proof of work is one bit easier.
  if (session->Type == kChallengeCaptcha && session->Difficulty > 1) --session->Difficulty;
  // The session is fully built before Set; when the store is full it is discarded and the caller
  // gets null.
  if (!Sessions().Set(id, session)) return nullptr;
  return session;
}

SessionPtr GetSession(std::string_view sessionID) {
  SessionPtr s = Sessions().Get(sessionID);
  if (!s) return nullptr;
  // A session exactly 300 s old still counts; it is deleted only on a read after that.
  if (Now() - s->CreatedAt <= kSessionLifetime) return s;
  Sessions().Delete(sessionID);
  return nullptr;
}

void CleanupExpiredSessions() {
  const int64_t minute = NowUnix() / 60;
  // Every session filed 6 or more minutes back is already past its 300 s, and the ten buckets also
  // cover minutes that an earlier sweep may have missed.
  for (int64_t back = 6; back <= 15; ++back) Sessions().cleanupBucket(minute - back);
}

void IncrementSuccessfulValidations() {
  SuccessWindow& window = successWindow();
  const int64_t now = NowUnix();
  if (now - window.windowStart.load() > kSuccessWindowSeconds) {
    window.windowStart.store(now);
    // A new window starts with this success already counted, so the count is 1, not 0.
    window.count.store(1);
    return;
  }
  window.count.fetch_add(1);
}

int64_t SuccessWindowCount() { return successWindow().count.load(); }

}  // namespace quarrow::verification
