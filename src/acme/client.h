// The ACME client of the process: the account, the order flow from names to an issued chain, and
// the pending challenge answers the node's servers read while the authority validates.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/challenges.h"
#include "acme/protocol.h"
#include "acme/storage.h"
#include "common/result.h"
#include "config/config.h"
#include "net/asio.h"

namespace quarrow::acme {

class Client {
 public:
  Client(config::AppConfig config, Storage storage,
         std::shared_ptr<net::client::Transport> transport);

  // Loads the account key from the storage, or makes a key and registers a new account.
  awaitable<Result<void>> loadOrCreateAccount(Deadline deadline);
  // Orders a certificate for the names (in order) and returns it with its chain, key and leaf.
  awaitable<Result<ChallengeCert>> ObtainCertificate(Deadline deadline,
                                                     const std::vector<std::string>& domains);

  ChallengeManager& challenges() { return challenges_; }
  const Storage& storage() const { return storage_; }
  const config::AppConfig& config() const { return config_; }
  Protocol* protocol() { return protocol_.get(); }

 private:
  awaitable<Result<void>> processAuthorization(Deadline deadline, const std::string& url);
  awaitable<Result<void>> registerAccount(Deadline deadline);
  void bind(Key key);

  config::AppConfig config_;
  Storage storage_;
  std::shared_ptr<net::client::Transport> transport_;
  ChallengeManager challenges_;
  std::unique_ptr<Protocol> protocol_;
};

// The first call creates the process-wide client (registering an account when the storage holds
// none); later calls return the first call's result.
Result<void> Init(const config::AppConfig& config);
// The process-wide client, null when ACME is off or its start failed.
Client* GetClient();

// For a handshake offering "acme-tls/1": the pending challenge certificate of the name, null when
// there is none; the error "ACME is not enabled" without a client.
Result<ChallengeCert> GetChallengeCertificate(std::string_view server_name);
// The key authorization of a pending HTTP-01 token.
std::optional<std::string> GetHTTPChallengeResponse(std::string_view token);

// The challenge to answer among those offered: the preferred type when offered, else the first
// "tls-alpn-01" or "http-01"; null when none is supported.
const Challenge* selectChallenge(const std::vector<Challenge>& offered, std::string_view preferred);

// A DER certificate request for the names (DNS names only, no subject), signed by `key`.
Result<std::string> CreateCSR(const EVP_PKEY* key, const std::vector<std::string>& domains);
// The PEM "CERTIFICATE" blocks of the chain, one after the other.
std::string ChainPEM(const net::tls::CertifiedKey& cert);

}  // namespace quarrow::acme
