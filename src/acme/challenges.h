// Pending challenge answers, read by the node's own servers while the authority validates: the
// TLS-ALPN-01 certificate of a domain (for handshakes offering "acme-tls/1") and the HTTP-01 key
// authorization of a token (for the plain-HTTP listener).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "atomicmap/map.h"
#include "common/result.h"
#include "net/tls/certified_key.h"

namespace quarrow::acme {

using ChallengeCert = std::shared_ptr<const net::tls::CertifiedKey>;

// Lock-free reads beside the one writer (the scheduler). An entry lives while its authorization is
// being validated.
class ChallengeManager {
 public:
  void SetHTTP(std::string_view token, std::string answer) { http_.Set(token, std::move(answer)); }
  std::optional<std::string> GetHTTP(std::string_view token) const { return http_.Get(token); }
  void RemoveHTTP(std::string_view token) { http_.Delete(token); }

  void SetTLSALPN(std::string_view domain, ChallengeCert cert) {
    tls_alpn_.Set(domain, std::move(cert));
  }
  ChallengeCert GetTLSALPN(std::string_view domain) const {
    return tls_alpn_.Get(domain).value_or(nullptr);
  }
  void RemoveTLSALPN(std::string_view domain) { tls_alpn_.Delete(domain); }

 private:
  atomicmap::Map<std::string> http_;
  atomicmap::Map<ChallengeCert> tls_alpn_;
};

// token + "." + the account key's thumbprint.
std::string KeyAuthorization(std::string_view token, std::string_view thumbprint);

// RFC 8737: a self-signed certificate for `domain` (its only DNS name) with a fresh P-256 key,
// carrying the critical acmeIdentifier extension whose value is the SHA-256 of the key
// authorization as a DER OCTET STRING.
Result<ChallengeCert> TLSALPN01Certificate(std::string_view domain,
                                           std::string_view key_authorization);

// The object identifier of that extension.
inline constexpr const char* kAcmeIdentifierOID = "1.3.6.1.5.5.7.1.31";

}  // namespace quarrow::acme
