/*
 * Holds the process-wide AppConfig and turns its raw text fields into usable values. Get and Set
 * share one function-local static record. Each Get accessor reads a raw field and falls back to a
 * fixed default when the field is empty, unparsable or out of range, so callers never see a
 * setting outside its accepted values. Compute must run once the text fields are filled; it
 * derives the shard size that GetCacheShardSize reads.
 */
#include "config/config.h"

#include "config/duration.h"
#include "config/size.h"

namespace quarrow::config {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A function-local static, so the record exists on first use and Get and Set always address the
// same object.
AppConfig& Instance() {
  static AppConfig config;
  return config;
}

// A setting's duration, or `fallback` when it does not parse or is not positive.
Duration DurationOr(const std::string& text, Duration fallback) {
  // Unset is the usual case, and some of these are read per request: no error is made for it.
  if (text.empty()) return fallback;
  // Zero and negative durations count as unset: "0s" or "-5s" for a timeout yields the fallback,
  // as does "90" without a unit.
  auto d = ParseDuration(text);
  if (!d || d->count() <= 0) return fallback;
  return *d;
}

// Zero and negatives select the fallback, so an absent integer key (left at 0) takes the default.
int64_t PositiveOr(int64_t value, int64_t fallback) { return value > 0 ? value : fallback; }

std::string TextOr(const std::string& text, const char* fallback) {
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

const AppConfig& Get() { return Instance(); }
// Replaces the record in place, so references returned earlier by Get see the new values.
void Set(AppConfig config) { Instance() = std::move(config); }

void AppConfig::Compute() {
  // Reset first, so a second Compute after the text is cleared goes back to the default; an
  // unparsable size also keeps it.
  computedShardSize = kDefaultShardSize;
  if (!CacheShardSize.empty()) {
    if (auto size = ParseConfigSize(CacheShardSize)) computedShardSize = *size;
  }
}

Duration AppConfig::GetReadHeaderTimeout() const {
  return DurationOr(Timeouts.ReadHeader, seconds(10));
}
Duration AppConfig::GetReadTimeout() const { return DurationOr(Timeouts.Read, seconds(60)); }
Duration AppConfig::GetWriteTimeout() const { return DurationOr(Timeouts.Write, seconds(60)); }
Duration AppConfig::GetIdleTimeout() const { return DurationOr(Timeouts.Idle, seconds(120)); }
Duration AppConfig::GetUpstreamTimeout() const {
  return DurationOr(Timeouts.Upstream, seconds(60));
}
Duration AppConfig::GetConnectTimeout() const { return DurationOr(Timeouts.Connect, seconds(5)); }
Duration AppConfig::GetStreamActivityTimeout() const {
  return DurationOr(Timeouts.StreamActivity, seconds(60));
}

std::string AppConfig::GetUpstreamCABundle() const {
  return TextOr(UpstreamCABundle, kDefaultUpstreamCABundle);
}
std::string AppConfig::GetDirectoryURL() const {
  return TextOr(ACME.DirectoryURL, kDefaultDirectoryURL);
}
int64_t AppConfig::GetRenewBeforeDays() const { return PositiveOr(ACME.RenewBeforeDays, 3); }
std::string AppConfig::GetKeyType() const { return TextOr(ACME.KeyType, "ecdsa-p256"); }
std::string AppConfig::GetPreferredChallenge() const {
  return TextOr(ACME.PreferredChallenge, "tls-alpn-01");
}

std::string AppConfig::GetACMECABundle() const {
  return TextOr(ACME.CABundle, kDefaultUpstreamCABundle);
}
std::string AppConfig::GetPublicResolver() const {
  return TextOr(ACME.PublicResolver, kDefaultPublicResolver);
}
Duration AppConfig::GetScanInterval() const {
  return DurationOr(ACME.ScanInterval, std::chrono::hours(1));
}

int64_t AppConfig::GetCacheShardSize() const {
  // Zero means Compute never set the field, e.g. a record that did not go through LoadFile.
  return computedShardSize == 0 ? kDefaultShardSize : computedShardSize;
}

// An absent key leaves the optional empty and means enabled; only an explicit false turns it off.
bool AppConfig::GetRevalidateEnabled() const { return RevalidateEnabled.value_or(true); }
Duration AppConfig::GetRevalidateWarmWindow() const {
  return DurationOr(RevalidateWarmWindow, minutes(30));
}
int64_t AppConfig::GetRevalidateTTLThreshold() const {
  // Accepts 1 to 99 and maps anything else, including the unset 0, to 10.
  return RevalidateTTLThreshold >= 1 && RevalidateTTLThreshold <= 99 ? RevalidateTTLThreshold : 10;
}
Duration AppConfig::GetRevalidateMinTTL() const {
  return DurationOr(RevalidateMinTTL, minutes(10));
}
int64_t AppConfig::GetRevalidateConcurrency() const {
  return PositiveOr(RevalidateConcurrency, 10);
}
bool AppConfig::GetRevalidatePromoteToFull() const {
  return RevalidatePromoteToFull.value_or(true);
}
int64_t AppConfig::GetRevalidateMaxPromoteSize() const {
  if (RevalidateMaxPromoteSize.empty()) return kDefaultMaxPromoteSize;
  // Empty and unparsable sizes both give 500 MiB.
  return ParseConfigSize(RevalidateMaxPromoteSize).value_or(kDefaultMaxPromoteSize);
}
int64_t AppConfig::GetVerificationBurstBudget() const {
  return PositiveOr(VerificationBurstBudget, 100);
}
int64_t AppConfig::GetVerificationBanThreshold() const {
  return PositiveOr(VerificationBanThreshold, 150);
}
Duration AppConfig::GetVerificationCooldownTTL() const {
  return DurationOr(VerificationCooldownTTL, minutes(10));
}
std::string AppConfig::GetHCaptchaVerifyURL() const {
  return TextOr(HCaptchaVerifyURL, kDefaultHCaptchaVerifyURL);
}

}  // namespace quarrow::config
