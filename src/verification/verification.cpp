/*
 * Remembers which pairs of client address and user agent passed verification, keyed by SHA-256 of
 * the pair and stamped with the time of the mark. It also issues and checks the day-stamped HMAC
 * cookie that lets a pair skip the challenge. The cookie secret is set once at start, from config
 * or from random bytes. StartCleanupRoutine runs three periodic sweeps: burst budgets each minute,
 * sessions each minute and verified marks each hour.
 */
#include "verification/verification.h"

#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

#include "atomicmap/map.h"
#include "config/config.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "process/control.h"
#include "verification/burst_budget.h"
#include "verification/clock.h"
#include "verification/crypto.h"
#include "verification/session.h"

namespace quarrow::verification {
namespace {

using VerifiedMap = atomicmap::Map<Clock::time_point>;

VerifiedMap& verifiedVisitors() {
  static VerifiedMap* map = new VerifiedMap();  // lives until exit: requests may still read it
  return *map;
}

// Written once at start, before any request; read-only afterwards.
std::string& cookieSecret() {
  static std::string secret;
  return secret;
}

constexpr size_t kGeneratedSecretBytes = 32;

// Strictly greater, so a mark exactly kVerifiedLifetime old is still valid.
bool expired(Clock::time_point marked, Clock::time_point now) {
  return now - marked > kVerifiedLifetime;
}

// Looked at again inside the update, so a client marked again meanwhile keeps its fresh mark.
void deleteIfExpired(std::string_view key, Clock::time_point now) {
  verifiedVisitors().Update([&](VerifiedMap::Table& table) {
    auto it = table.find(key);
    if (it != table.end() && expired(it->second, now)) table.erase(it);
  });
}

// The day number since the epoch in units of kSecondsPerCookieDay, used as the cookie's first
// field.
int64_t cookieDay(Clock::time_point t) { return UnixSeconds(t) / kSecondsPerCookieDay; }

std::string cookieMac(std::string_view clientIP, std::string_view userAgent, int64_t day) {
  std::string message;
  message.reserve(clientIP.size() + userAgent.size() + 24);
  // The MAC input has the form "ip|ua|day", with '|' separating the three fields.
  message.append(clientIP).append("|").append(userAgent).append("|").append(std::to_string(day));
  return HmacSha256Hex(cookieSecret(), message);
}

struct CleanupTask {
  std::mutex mu;
  std::vector<std::unique_ptr<process::PeriodicTask>> timers;  // guarded by mu
};

CleanupTask& cleanupTask() {
  // Never freed, like the other process-wide state here.
  static CleanupTask* task = new CleanupTask();
  return *task;
}

constexpr std::chrono::seconds kBudgetSweepPeriod{60};
constexpr std::chrono::seconds kSessionSweepPeriod{60};
constexpr std::chrono::seconds kVerifiedSweepPeriod{3600};

}  // namespace

// The key of the verified table: 64 hex characters of SHA-256 over "a|b".
std::string GenerateHash(std::string_view a, std::string_view b) {
  std::string text;
  text.reserve(a.size() + b.size() + 1);
  text.append(a).append("|").append(b);
  return HexEncode(Sha256(text));
}

bool IsVerified(std::string_view clientIP, std::string_view userAgent) {
  const std::string key = GenerateHash(clientIP, userAgent);
  auto marked = verifiedVisitors().Get(key);
  if (!marked) return false;
  const Clock::time_point now = Now();
  // An expired mark is removed on this read rather than left for the hourly sweep.
  if (!expired(*marked, now)) return true;
  deleteIfExpired(key, now);
  return false;
}

std::string MarkVerified(std::string_view clientIP, std::string_view userAgent) {
  // Setting again refreshes the mark time of a pair that is already verified.
  verifiedVisitors().Set(GenerateHash(clientIP, userAgent), Now());
  return GenerateVerificationCookie(clientIP, userAgent);
}

std::string GenerateVerificationCookie(std::string_view clientIP, std::string_view userAgent) {
  const int64_t day = cookieDay(Now());
  // The value has the form "<day>:<64 hex MAC>"; day 20000 gives "20000:" followed by the hex.
  return std::to_string(day) + ":" + cookieMac(clientIP, userAgent, day);
}

bool ValidateVerificationCookie(std::string_view cookieValue, std::string_view clientIP,
                                std::string_view userAgent) {
  // Splits at the first colon; the MAC part is not checked for format, only compared.
  const size_t colon = cookieValue.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view day_text = cookieValue.substr(0, colon);
  const std::string_view mac = cookieValue.substr(colon + 1);
  // A leading "+" is a valid decimal sign too; from_chars alone would refuse it.
  std::string_view digits = day_text;
  // "+-5" keeps its plus, so from_chars fails on it instead of reading -5; a lone "+" also fails.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t day = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), day);
  // Any characters after the number refuse the cookie, for example "20000x:...".
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  const int64_t today = cookieDay(Now());
  // Only today's and yesterday's day pass, so a cookie works for one to two cookie days after it
  // is issued, and a future day is refused.
  if (day != today && day != today - 1) return false;
  // The MAC is recomputed for the claimed day with this request's address and agent, so a cookie
  // carried to another pair fails.
  return ConstantTimeEquals(mac, cookieMac(clientIP, userAgent, day));
}

void CleanupExpired() {
  const Clock::time_point now = Now();
  verifiedVisitors().Range([&](const std::string& key, const Clock::time_point& marked) {
    // Deletion goes through deleteIfExpired, which checks the time again inside the update.
    if (expired(marked, now)) deleteIfExpired(key, now);
    return true;
  });
}

int64_t VerifiedClientCount() { return static_cast<int64_t>(verifiedVisitors().Len()); }

void InitCookieSecret(std::string_view configured) {
  if (!configured.empty()) {
    SetCookieSecret(std::string(configured));
    return;
  }
  std::array<uint8_t, kGeneratedSecretBytes> bytes;
  if (!RandomBytes(bytes)) {
    logger::App().Fatal().Msg("Error generating the verification cookie secret");
  }
  // 32 random bytes become a 64-character hex secret; since it is new at each start, cookies from
  // an earlier run fail.
  SetCookieSecret(HexEncode(bytes));
  logger::App().Warn().Msg(
      "cookieSecret is empty: using a random secret, verification cookies last until restart");
}

void SetCookieSecret(std::string secret) { cookieSecret() = std::move(secret); }

void StartCleanupRoutine() {
  CleanupTask& task = cleanupTask();
  std::lock_guard lock(task.mu);
  // A second start while timers exist adds nothing.
  if (!task.timers.empty()) return;
  task.timers.push_back(process::Every(kBudgetSweepPeriod, [] {
    // The TTL is read from config on each run.
    Budgets().CleanupStale(config::Get().GetVerificationCooldownTTL());
    metrics::SetBurstBudgetTrackerSize(Budgets().GetEntryCount());
  }));
  task.timers.push_back(process::Every(kSessionSweepPeriod, CleanupExpiredSessions));
  task.timers.push_back(process::Every(kVerifiedSweepPeriod, CleanupExpired));
}

void StopCleanupRoutine() {
  CleanupTask& task = cleanupTask();
  std::lock_guard lock(task.mu);
  for (auto& timer : task.timers) timer->Stop();
  // Cleared after stopping, so a later StartCleanupRoutine creates fresh timers.
  task.timers.clear();
}

}  // namespace quarrow::verification
