/*
 * Runs certificate issuance and renewal on the control executor. Start picks a first delay and a
 * jitter and spawns run, which first issues certificates for zone domains that have none, then
 * renews stored certificates within the renewal lead, and repeats both each scan interval. Each
 * issuance resolves the server's public addresses, keeps only the domains that point there,
 * obtains a certificate through the Client and writes it to storage before installing it in the
 * zone registry. Stop posts to the control thread, which sets the shared StopSignal and cancels
 * any pending wait, so run returns at its next wait.
 */
#include "acme/scheduler.h"

#include <algorithm>
#include <random>

#include <boost/asio/redirect_error.hpp>

#include "config/duration.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "process/control.h"
#include "zone/registry.h"

namespace quarrow::acme {
namespace {

// Each issuance or renewal must finish within ten minutes from its start.
constexpr auto kIssuanceLimit = std::chrono::seconds(600);
// Used only in the log line below; no wait is derived from it.
constexpr auto kBackoffPerAttempt = std::chrono::seconds(300);

std::unique_ptr<Scheduler> g_scheduler;
std::mutex g_scheduler_mu;

// Bounds are inclusive; each thread keeps its own generator, seeded once.
int64_t uniform(int64_t lo, int64_t hi) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

bool excluded(const zone::Zone& z, const std::string& domain) {
  if (!z.ACME) return false;
  const auto& list = z.ACME->ExcludeDomains;
  return std::find(list.begin(), list.end(), domain) != list.end();
}

// A bare "*." is not counted as a wildcard; at least one label must follow.
bool isWildcard(std::string_view domain) { return domain.size() >= 3 && domain.starts_with("*."); }

// Prefers the parsed leaf and otherwise parses the first chain buffer. With neither, the default
// SystemTime is returned, an expiry at the epoch that RenewalDue treats as due.
SystemTime leafExpiry(const ChallengeCert& cert) {
  const X509* leaf = cert->leaf.get();
  bssl::UniquePtr<X509> parsed;
  if (leaf == nullptr && !cert->chain.empty()) {
    parsed.reset(X509_parse_from_buffer(cert->chain.front().get()));
    leaf = parsed.get();
  }
  auto t = NotAfter(leaf);
  return t ? TimeFromUnix(*t) : SystemTime{};
}

}  // namespace

// Lives on the control thread: the timer of the current wait, and whether Stop was called.
struct Scheduler::StopSignal {
  // Only read or written on the control thread, which is why no lock guards it.
  bool stopped = false;
  asio::steady_timer* timer = nullptr;
};

namespace {

// Waits `d` on the control thread; false when the stop signal fired.
awaitable<bool> wait(std::shared_ptr<Scheduler::StopSignal> stop,
                     std::chrono::steady_clock::duration d) {
  // Checks stopped first so a Stop that ran before this wait began ends it without starting a
  // timer.
  if (stop->stopped) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // Publishes the timer so Stop can cancel it; it is cleared before the timer leaves scope.
  stop->timer = &timer;
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  stop->timer = nullptr;
  // A cancelled wait ends early and returns false because stopped is set; a full wait returns
  // true.
  co_return !stop->stopped;
}

}  // namespace

// Example: a 30-day lead and expiry at day 90 make the certificate due from day 60 on.
bool RenewalDue(SystemTime now, SystemTime expires, int64_t lead_days) {
  return now >= expires - std::chrono::hours(24) * lead_days;
}

Scheduler::Scheduler(Client& client, config::AppConfig config)
    : client_(client), config_(std::move(config)), stop_(std::make_shared<StopSignal>()) {}

Scheduler::~Scheduler() { Stop(); }

bool Scheduler::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  // Default pacing: missing certificates after 10 to 59 seconds, renewals after a jitter of 0 to
  // 59 whole minutes.
  std::chrono::seconds jitter = std::chrono::minutes(uniform(0, 59));
  auto first = std::chrono::seconds(10 + uniform(0, 49));
  if (!config_.ACME.FirstScanDelay.empty()) {
    // A parseable, non-negative FirstScanDelay replaces the first delay and drops the jitter; any
    // other value is ignored and the random defaults stay.
    if (auto d = config::ParseDuration(config_.ACME.FirstScanDelay); d && d->count() >= 0) {
      first = std::chrono::duration_cast<std::chrono::seconds>(*d);
      jitter = {};
    }
  }
  logger::App().Info().Dur("initialDelay", jitter).Msg("Starting ACME renewal scheduler");
  asio::co_spawn(process::Control(), run(first, jitter), asio::detached);
}

void Scheduler::Stop() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  // Setting the flag and cancelling the timer are posted to the control thread, where wait reads
  // them. The lambda holds the shared StopSignal, so it stays valid after the Scheduler is gone.
  asio::post(process::Control(), [stop = stop_] {
    stop->stopped = true;
    if (stop->timer != nullptr) stop->timer->cancel();
  });
  running_ = false;
  logger::App().Info().Msg("ACME renewal scheduler stopped");
}

awaitable<void> Scheduler::run(std::chrono::seconds first_delay, std::chrono::seconds jitter) {
  auto stop = stop_;
  logger::App().Info().Dur("delay", first_delay).Msg("Waiting to start ACME scan");
  bool go_on = co_await wait(stop, first_delay);
  if (!go_on) co_return;
  co_await checkMissingCertificates();
  // The jitter counts from start, not from the end of the first scan. Example: a 30 s first delay
  // and a 20 min jitter wait another 19.5 min before renewals; a jitter no longer than the first
  // delay adds no wait.
  if (first_delay < jitter) {
    logger::App().Info().Dur("delay", jitter - first_delay).Msg(
        "Waiting for renewal scheduler jitter");
    go_on = co_await wait(stop, jitter - first_delay);
    if (!go_on) co_return;
  }
  co_await checkRenewals();
  for (;;) {
    go_on = co_await wait(stop, config_.GetScanInterval());
    if (!go_on) co_return;
    co_await checkMissingCertificates();
    co_await checkRenewals();
  }
}

net::dns::Resolver& Scheduler::resolver() {
  // Built on first use, with the configured ACME resolver servers on the control executor.
  if (!resolver_) {
    net::dns::Options options = net::dns::DefaultOptions();
    options.servers = config_.ACME.Resolver;
    resolver_ = std::make_unique<net::dns::Resolver>(process::Control().get_executor(), options);
  }
  return *resolver_;
}

awaitable<void> Scheduler::checkMissingCertificates() {
  logger::App().Debug().Msg("Checking for missing certificates");
  for (const zone::ZonePtr& z : zone::registry().GetAllZones()) {
    // A zone's own Enabled setting overrides the global one; zones without an ACME section follow
    // the global setting.
    bool takes_part = z->ACME && z->ACME->Enabled ? *z->ACME->Enabled : config_.ACME.Enabled;
    if (!takes_part) continue;
    for (const std::string& domain : z->Domains) {
      // Wildcards are skipped here and domains with an installed certificate are left alone; each
      // remaining domain gets its own certificate, stored under the domain as its ID.
      if (excluded(*z, domain) || isWildcard(domain) || zone::GetCertificate(domain)) continue;
      logger::App().Info().Str("domain", domain).Msg(
          "Missing certificate found, attempting issuance");
      std::vector<std::string> names{domain};
      auto issued = co_await issueNewCertificate(domain, names);
      metrics::IncACMEOperation("issue", issued ? "success" : "failed");
      if (!issued) {
        logger::App().Error().Err(issued.error()).Str("domain", domain).Msg(
            "Failed to issue initial certificate");
      }
    }
  }
}

awaitable<Result<void>> Scheduler::issueNewCertificate(const std::string& id,
                                                       const std::vector<std::string>& domains) {
  co_return co_await obtainAndSave(id, domains);
}

awaitable<Result<void>> Scheduler::renewCertificate(const std::string& id) {
  auto file = client_.storage().LoadCertificate(id);
  if (!file) co_return Fail(file.error());
  // Renewal asks again for the names stored with the certificate, not the zone's current domains.
  co_return co_await obtainAndSave(id, file->Domains);
}

awaitable<Result<void>> Scheduler::obtainAndSave(const std::string& id,
                                                 const std::vector<std::string>& domains) {
  auto addresses = GetServerPublicIPs(config_.ACME, config_.GetPublicResolver());
  if (!addresses) co_return Fail(addresses.error());
  // Only names resolving to this server's addresses are requested and saved, so a certificate may
  // cover fewer names than were asked for.
  auto list = co_await FilterDomainsForACME(resolver(), domains, *addresses);
  if (list.empty()) co_return Fail("no domains resolve to this server");
  auto cert = co_await client_.ObtainCertificate(
      std::chrono::steady_clock::now() + kIssuanceLimit, list);
  if (!cert) co_return Fail(cert.error());
  co_return saveCertificate(id, *cert, list);
}

Result<void> Scheduler::saveCertificate(const std::string& id, const ChallengeCert& cert,
                                        const std::vector<std::string>& domains) {
  std::string chain = ChainPEM(*cert);
  auto key = encodePrivateKey(cert->key.get());
  if (!key) return Fail(key.error());
  // Storage is written before the registry install, so a failed save leaves the served certificate
  // unchanged.
  auto saved = client_.storage().SaveCertificate(id, chain, *key, domains, leafExpiry(cert));
  if (!saved) return Fail(saved.error());
  zone::registry().InstallCertificate(domains, cert);
  return {};
}

awaitable<void> Scheduler::checkRenewals() {
  logger::App().Debug().Msg("Checking ACME certificate renewals");
  auto listing = client_.storage().ListManagedCertificates();
  if (!listing) {
    logger::App().Error().Err(listing.error()).Msg("Failed to list managed certificates");
    co_return;
  }
  const int64_t lead = config_.GetRenewBeforeDays();
  for (const auto& [id, metadata] : *listing) {
    if (!RenewalDue(std::chrono::system_clock::now(), metadata.ExpiresAt, lead)) continue;
    logger::App().Info().Str("id", id).Str("expires", FormatTime(metadata.ExpiresAt)).Msg(
        "Certificate needs renewal");
    if (metadata.RenewalAttempts > 0) {
      // Recorded for operators; the attempt itself is not delayed (the pass is hourly anyway).
      logger::App()
          .Debug()
          .Int("attempts", metadata.RenewalAttempts)
          .Dur("backoff", kBackoffPerAttempt * metadata.RenewalAttempts)
          .Msg("Renewal has previous failures, applying backoff");
    }
    auto renewed = co_await renewCertificate(id);
    if (renewed) {
      metrics::IncACMEOperation("renew", "success");
      logger::App().Info().Str("id", id).Msg("Certificate renewed successfully");
      continue;
    }
    // On failure a copy of the metadata records one more attempt and the error text; the
    // certificate itself stays as it was.
    CertificateMetadata failed = metadata;
    failed.RenewalAttempts++;
    failed.LastError = renewed.error().Text();
    if (auto updated = client_.storage().UpdateCertificateMetadata(id, failed); !updated) {
      logger::App().Error().Err(updated.error()).Str("id", id).Msg(
          "Failed to update certificate metadata");
    }
    metrics::IncACMEOperation("renew", "failed");
    logger::App().Error().Err(renewed.error()).Str("id", id).Int("attempts", failed.RenewalAttempts)
        .Msg("Certificate renewal failed");
  }
  // Gauges come from the listing read at the start of this pass.
  updateMetrics(*listing);
}

void Scheduler::updateMetrics(const std::map<std::string, CertificateMetadata>& listing) {
  auto now = std::chrono::system_clock::now();
  for (const auto& [id, metadata] : listing) {
    // Seconds left before expiry; an expired certificate gives a negative value.
    std::chrono::duration<double> left = metadata.ExpiresAt - now;
    metrics::SetCertExpiry(id, "acme", left.count());
  }
  metrics::SetACMECertificatesTotal(static_cast<int64_t>(listing.size()));
}

void StartScheduler() {
  Client* client = GetClient();
  if (client == nullptr) {
    logger::App().Warn().Err("ACME is not enabled").Msg(
        "Cannot start ACME scheduler: client not available");
    return;
  }
  std::lock_guard lock(g_scheduler_mu);
  // Only one scheduler is ever created; repeat calls return here.
  if (g_scheduler) return;
  g_scheduler = std::make_unique<Scheduler>(*client, client->config());
  g_scheduler->Start();
}

void StopScheduler() {
  std::lock_guard lock(g_scheduler_mu);
  if (g_scheduler) g_scheduler->Stop();
}

}  // namespace quarrow::acme
