// The server-side TLS context: protocol versions, cipher suites, session tickets, the certificate
// chosen per handshake by a CertificateSelector, ALPN by the listener's own preference list, and
// ECH keys. The TCP listener and the QUIC listener build theirs from the same options.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/ssl.h"
#include "net/tls/certified_key.h"

namespace quarrow::net::tls {

inline constexpr std::string_view kAlpnH3 = "h3";
inline constexpr std::string_view kAlpnH2 = "h2";
inline constexpr std::string_view kAlpnHttp11 = "http/1.1";
inline constexpr std::string_view kAlpnAcme = "acme-tls/1";

// Our preference lists: over TCP "h3" is never chosen; "acme-tls/1" comes last so that a client
// offering only it (a TLS-ALPN-01 validation) still negotiates it.
std::vector<std::string> TcpAlpnProtocols();   // {"h2", "http/1.1", "acme-tls/1"}
std::vector<std::string> QuicAlpnProtocols();  // {"h3"}

// One server ECH key: a serialised ECHConfig and its X25519 private key.
struct EchKey {
  std::vector<uint8_t> config;
  std::vector<uint8_t> private_key;
};
// Supplies the ECH keys once, when a context is built.
using EchKeyProvider = std::function<std::vector<EchKey>()>;

struct ContextOptions {
  CertificateSelector selector;   // required
  std::vector<std::string> alpn;  // this listener's preference list
  // A client offering none of `alpn` fails the handshake (no_application_protocol) instead of
  // going on without ALPN (HTTP/1.1).
  bool alpn_required = false;
  bool tls13_only = false;              // QUIC
  EchKeyProvider ech_keys;              // may be empty
  SSL_ECH_KEYS* ech_key_set = nullptr;  // keys built already (the context takes a reference)
};

// Builds a server SSL_CTX. It is shared by every worker thread.
Result<bssl::UniquePtr<SSL_CTX>> MakeServerContext(ContextOptions options);

// True when this handshake is serving an ACME TLS-ALPN-01 challenge certificate.
bool IsAcmeChallenge(const SSL* ssl);

// Builds the library's ECH key set from raw keys; exposed for tests and the key loader.
Result<bssl::UniquePtr<SSL_ECH_KEYS>> BuildEchKeys(const std::vector<EchKey>& keys);

}  // namespace quarrow::net::tls
