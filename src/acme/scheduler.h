// The certificate scheduler: shortly after start and then every hour it issues certificates for
// zone names that have none and renews the managed certificates close to expiry. It runs on the
// control thread, one issuance at a time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acme/client.h"
#include "acme/validation.h"
#include "config/config.h"
#include "net/asio.h"

namespace quarrow::acme {

class Scheduler {
 public:
  Scheduler(Client& client, config::AppConfig config);
  ~Scheduler();

  void Start();
  // Ends the task: a check in progress finishes first, no new one starts.
  void Stop();
  bool running() const;

  awaitable<void> checkMissingCertificates();
  awaitable<void> checkRenewals();
  awaitable<Result<void>> issueNewCertificate(const std::string& id,
                                              const std::vector<std::string>& domains);
  awaitable<Result<void>> renewCertificate(const std::string& id);
  Result<void> saveCertificate(const std::string& id, const ChallengeCert& cert,
                               const std::vector<std::string>& domains);
  void updateMetrics(const std::map<std::string, CertificateMetadata>& listing);

  struct StopSignal;

 private:
  awaitable<void> run(std::chrono::seconds first_delay, std::chrono::seconds jitter);
  awaitable<Result<void>> obtainAndSave(const std::string& id,
                                        const std::vector<std::string>& domains);
  net::dns::Resolver& resolver();

  Client& client_;
  config::AppConfig config_;
  std::shared_ptr<StopSignal> stop_;
  std::unique_ptr<net::dns::Resolver> resolver_;  // control thread only
  mutable std::mutex mu_;
  bool running_ = false;
};

// Creates and starts the process-wide scheduler once ACME's client exists.
void StartScheduler();
// Stops the process-wide scheduler, if one was started.
void StopScheduler();

// Whether a certificate expiring at `expires` is due at `now` with a lead of `lead_days`
// calendar days.
bool RenewalDue(SystemTime now, SystemTime expires, int64_t lead_days);

}  // namespace quarrow::acme
