// The certificate choice of every handshake: a pending ACME TLS-ALPN-01 challenge first (only for
// a client offering "acme-tls/1"), then the certificate registered for the server name.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "net/tls/certified_key.h"

namespace quarrow::net::tls {

// The challenge certificate for a name, or null when none is pending (or on an error).
using ChallengeCertificateLookup =
    std::function<std::shared_ptr<const CertifiedKey>(std::string_view server_name)>;
// The registry's certificate for a name (exact, then one wildcard level), or null.
using CertificateLookup =
    std::function<std::shared_ptr<const CertifiedKey>(std::string_view server_name)>;

// getCertificate as a CertificateSelector for MakeServerContext. Either lookup may be null.
CertificateSelector MakeGetCertificate(ChallengeCertificateLookup challenges,
                                       CertificateLookup certificates);

}  // namespace quarrow::net::tls
