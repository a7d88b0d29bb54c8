// A certificate chain with its private key, parsed once and ready to hand to a handshake.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/ssl.h"

namespace quarrow::net::tls {

struct CertifiedKey {
  std::vector<bssl::UniquePtr<CRYPTO_BUFFER>> chain;  // DER, leaf first
  bssl::UniquePtr<EVP_PKEY> key;                      // matches the leaf
  bssl::UniquePtr<X509> leaf;                         // parsed leaf, for names and validity
};

// Parses a PEM chain (leaf first) and a PEM private key (SEC 1, PKCS #1 or PKCS #8). Fails when
// either does not parse or the key does not belong to the leaf.
Result<std::shared_ptr<const CertifiedKey>> ParseCertifiedKey(std::string_view cert_pem,
                                                              std::string_view key_pem);

// What a handshake's certificate callback sees of the client hello.
struct ClientHello {
  std::string_view server_name;          // empty when the client sent none
  std::vector<std::string_view> alpn;    // offered protocols, in the client's order
};

struct CertificateChoice {
  std::shared_ptr<const CertifiedKey> certificate;
  // An ACME TLS-ALPN-01 challenge certificate: the handshake must negotiate "acme-tls/1".
  bool acme_challenge = false;
};

// Chooses the certificate for one handshake; an error fails the handshake.
using CertificateSelector = std::function<Result<CertificateChoice>(const ClientHello&)>;

}  // namespace quarrow::net::tls
