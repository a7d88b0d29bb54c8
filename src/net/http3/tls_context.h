// The TLS context of the QUIC listener: the TCP listener's context (certificate chosen per
// handshake, session tickets, ECH keys when given) with TLS 1.3 only, ALPN "h3" only, 0-RTT off.
#pragma once

#include "common/result.h"
#include "common/ssl.h"
#include "net/tls/certified_key.h"

namespace quarrow::net::http3 {

struct QuicTlsSettings {
  tls::CertificateSelector select_certificate;
  // Keys for Encrypted Client Hello; null for none. The context takes its own reference.
  SSL_ECH_KEYS* ech_keys = nullptr;
};

Result<bssl::UniquePtr<SSL_CTX>> NewQuicServerContext(QuicTlsSettings settings);

}  // namespace quarrow::net::http3
