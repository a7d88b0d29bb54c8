/*
 * Builds the per-handshake certificate selector from two lookups captured by value. An offered
 * "acme-tls/1" with a pending challenge certificate wins and is flagged as a challenge. Otherwise
 * the registry's certificate for the server name is used, and finding neither fails the handshake
 * with kNotFound.
 */
#include "net/tls/get_certificate.h"

#include "logger/logger.h"
#include "net/tls/server_context.h"

namespace quarrow::net::tls {

CertificateSelector MakeGetCertificate(ChallengeCertificateLookup challenges,
                                       CertificateLookup certificates) {
  return [challenges = std::move(challenges), certificates = std::move(certificates)](
             const ClientHello& hello) -> Result<CertificateChoice> {
    logger::App().Debug().Str("serverName", hello.server_name).Msg("TLS handshake");
    for (std::string_view protocol : hello.alpn) {
      if (protocol != kAlpnAcme) continue;
      if (auto cert = challenges ? challenges(hello.server_name) : nullptr) {
        logger::App()
            .Debug()
            .Str("serverName", hello.server_name)
            .Msg("Serving ACME TLS-ALPN-01 challenge");
        return CertificateChoice{std::move(cert), true};
      }
      break;  // only the first "acme-tls/1" counts
    }
    // Also reached when the client offered "acme-tls/1" but no challenge is pending for that name.
    if (auto cert = certificates ? certificates(hello.server_name) : nullptr) {
      return CertificateChoice{std::move(cert), false};
    }
    return Fail("no certificate for " + std::string(hello.server_name), ErrorKind::kNotFound);
  };
}

}  // namespace quarrow::net::tls
