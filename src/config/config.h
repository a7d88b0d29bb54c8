// The process's configuration record, read once at start from config.yaml and read-only afterwards.
// Fields keep the raw text of the file; the accessors apply each setting's default.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarrow::config {

using Duration = std::chrono::nanoseconds;

struct TimeoutsConfig {
  std::string ReadHeader;
  std::string Read;
  std::string Write;
  std::string Idle;
  std::string Upstream;
  std::string Connect;
  std::string StreamActivity;
};

struct LoggingConfig {
  std::string AccessLog;
  std::string ErrorLog;
};

struct EABConfig {
  std::string KeyID;
  std::string HMACKey;
};

struct ACMEConfig {
  bool Enabled = false;
  std::string DirectoryURL;
  std::string Email;
  bool AcceptTOS = false;
  int64_t RenewBeforeDays = 0;
  std::string KeyType;
  std::string PreferredChallenge;
  std::string StoragePath;
  std::vector<std::string> PublicIPs;
  EABConfig EAB;
  // PEM trust anchors for the authority's HTTPS endpoints only; empty: the system bundle.
  std::string CABundle;
  // DNS server ("host:port", comma-separated) for the domain checks; empty: the system's.
  std::string Resolver;
  // The address whose route tells the node's outbound address ("host:port"); nothing is sent.
  std::string PublicResolver;
  // The scheduler's first scan and its period. Empty: a random 10-59 s and a random renewal
  // jitter for the first, one hour for the period. Set, the first scan waits exactly this long
  // and renewals follow at once (small sites and tests want certificates without the wait).
  std::string FirstScanDelay;
  std::string ScanInterval;
};

struct AppConfig {
  std::string HttpPort;
  std::string HttpsPort;
  std::string ZonePath;
  std::string TemplatePath;
  std::string CertPath;
  std::string ECHPath;
  std::string CachePath;
  std::string CacheMinFreeSpace;
  std::string CacheShardSize;
  std::string MaxmindDB;
  std::string MaxmindASNDB;
  std::string HCaptchaSiteKey;
  std::string HCaptchaSecret;
  // The captcha provider's site-verify address; empty: the provider's public endpoint.
  std::string HCaptchaVerifyURL;
  std::string CookieSecret;
  std::string MetricsPort;
  std::vector<std::string> MetricsAllowIPs;
  std::string APIPort;
  std::vector<std::string> APIAllowIPs;
  std::string APIToken;
  std::string ServerName;
  std::string ServerCity;
  std::string ServerCountry;
  TimeoutsConfig Timeouts;
  LoggingConfig Logging;
  ACMEConfig ACME;
  std::optional<bool> RevalidateEnabled;
  std::string RevalidateWarmWindow;
  int64_t RevalidateTTLThreshold = 0;
  std::string RevalidateMinTTL;
  int64_t RevalidateConcurrency = 0;
  std::optional<bool> RevalidatePromoteToFull;
  std::string RevalidateMaxPromoteSize;
  int64_t VerificationBurstBudget = 0;
  int64_t VerificationBanThreshold = 0;
  std::string VerificationCooldownTTL;
  // The challenge solver's signing key (64 hex characters, used as text); no default.
  std::string ChallengeSolverKey;
  // PEM bundle of the trust anchors that verify origins' certificates.
  std::string UpstreamCABundle;

  // Not read from the file: the shard size in bytes, set by Compute.
  int64_t computedShardSize = 0;

  // Derives the computed fields from the text ones.
  void Compute();

  Duration GetReadHeaderTimeout() const;
  Duration GetReadTimeout() const;
  Duration GetWriteTimeout() const;
  Duration GetIdleTimeout() const;
  Duration GetUpstreamTimeout() const;
  Duration GetConnectTimeout() const;
  Duration GetStreamActivityTimeout() const;
  std::string GetDirectoryURL() const;
  int64_t GetRenewBeforeDays() const;
  std::string GetKeyType() const;
  std::string GetPreferredChallenge() const;
  std::string GetACMECABundle() const;
  std::string GetPublicResolver() const;
  Duration GetScanInterval() const;
  int64_t GetCacheShardSize() const;
  bool GetRevalidateEnabled() const;
  Duration GetRevalidateWarmWindow() const;
  int64_t GetRevalidateTTLThreshold() const;
  Duration GetRevalidateMinTTL() const;
  int64_t GetRevalidateConcurrency() const;
  bool GetRevalidatePromoteToFull() const;
  int64_t GetRevalidateMaxPromoteSize() const;
  int64_t GetVerificationBurstBudget() const;
  int64_t GetVerificationBanThreshold() const;
  Duration GetVerificationCooldownTTL() const;
  std::string GetUpstreamCABundle() const;
  std::string GetHCaptchaVerifyURL() const;
};

inline constexpr int64_t kDefaultShardSize = 10485760;        // 10 MiB
inline constexpr int64_t kDefaultMaxPromoteSize = 524288000;  // 500 MiB
inline constexpr const char* kDefaultCacheMinFreeSpace = "25GB";
inline constexpr const char* kDefaultConfigPath = "/etc/quarrow/";
inline constexpr const char* kDefaultUpstreamCABundle = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr const char* kDefaultHCaptchaVerifyURL = "https://api.hcaptcha.com/siteverify";
inline constexpr const char* kDefaultPublicResolver = "8.8.8.8:53";
inline constexpr const char* kDefaultDirectoryURL =
    "https://acme-v02.api.letsencrypt.org/directory";

// The process-wide record. Written once by Read during start-up, before any other thread exists.
const AppConfig& Get();
void Set(AppConfig config);

}  // namespace quarrow::config
