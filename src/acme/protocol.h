// The ACME exchange (RFC 8555) over our HTTP client: the directory, nonces with the badNonce
// retry, JWS-signed requests in the JWK and key-ID forms, accounts, orders, authorizations,
// polling as Retry-After directs, finalization and the chain download. It decides nothing: the
// caller (client.cpp) chooses challenges and builds keys and requests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "acme/keys.h"
#include "common/result.h"
#include "net/asio.h"
#include "net/client/client.h"

namespace quarrow::acme {

using Deadline = std::chrono::steady_clock::time_point;

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
};

struct Authorization {
  std::string status;
  std::string domain;  // the identifier's value
  std::vector<Challenge> challenges;
  std::string error;   // the failed challenge's problem, when there is one
};

struct Order {
  std::string url;
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
};

struct ExternalBinding {
  std::string key_id;
  std::string mac_key;  // decoded
};

struct AccountRequest {
  std::vector<std::string> contact;
  bool terms_agreed = false;
  std::optional<ExternalBinding> eab;
  bool only_existing = false;
};

struct Account {
  std::string url;  // the key ID of later requests
  std::string status;
};

class Protocol {
 public:
  Protocol(std::shared_ptr<net::client::Transport> transport, std::string directory_url, Key key);

  const EVP_PKEY* key() const { return key_.get(); }
  const std::string& thumbprint() const { return thumbprint_; }

  // The terms-of-service URL of the directory, empty when it names none.
  awaitable<Result<std::string>> TermsOfService(Deadline deadline);
  awaitable<Result<Account>> Register(const AccountRequest& request, Deadline deadline);

  // URLs are taken by value: a coroutine outlives the full expression that called it, and a
  // reference to a temporary (a literal, a member of a returned value) would dangle.
  awaitable<Result<Order>> NewOrder(const std::vector<std::string>& domains, Deadline deadline);
  awaitable<Result<Authorization>> GetAuthorization(std::string url, Deadline deadline);
  awaitable<Result<void>> Accept(const Challenge& challenge, Deadline deadline);
  // Polls until the authorization is no longer pending; fails unless it became valid.
  awaitable<Result<Authorization>> WaitAuthorization(std::string url, Deadline deadline);
  // Polls until the order is neither pending nor processing; fails when it became invalid.
  awaitable<Result<Order>> WaitOrder(std::string url, Deadline deadline);
  // Sends the CSR and waits for the order to become valid.
  awaitable<Result<Order>> Finalize(const Order& order, std::string_view csr_der,
                                    Deadline deadline);
  // The chain as the authority sends it (PEM, leaf first).
  awaitable<Result<std::string>> FetchChain(std::string url, Deadline deadline);

  struct Response;

 private:
  struct Directory {
    std::string new_nonce, new_account, new_order, terms_of_service;
  };
  awaitable<Result<void>> loadDirectory(Deadline deadline);
  awaitable<Result<std::string>> nonce(Deadline deadline);
  // A signed POST; payload "" is a POST-as-GET. Retries a badNonce answer with a fresh nonce.
  awaitable<Result<Response>> post(const std::string& url, std::string payload, Deadline deadline,
                                   bool with_jwk = false);
  awaitable<Result<std::string>> accountURL(Deadline deadline);
  awaitable<Result<Response>> send(net::client::ClientRequest& request, Deadline deadline);

  std::shared_ptr<net::client::Transport> transport_;
  std::string directory_url_;
  Key key_;
  std::string thumbprint_;
  std::string jwk_;
  std::string alg_;
  std::optional<Directory> directory_;
  std::string nonce_;
  std::string account_url_;
};

struct Protocol::Response {
  int status = 0;
  std::string location;
  std::string nonce;
  std::string retry_after;
  std::string body;
};

// Seconds of a Retry-After value (delta or HTTP date), relative to now; nullopt when absent or
// unreadable.
std::optional<std::chrono::seconds> RetryAfter(std::string_view value,
                                               std::chrono::system_clock::time_point now);

}  // namespace quarrow::acme
