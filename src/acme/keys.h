// Signing keys of the ACME account and of issued certificates, their PEM forms, and the JSON Web
// Signatures (RFC 7515) the protocol wraps every request in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/ssl.h"

namespace quarrow::acme {

using Key = bssl::UniquePtr<EVP_PKEY>;

// A new key for the key type name: "rsa-2048", "rsa-4096", anything else an ECDSA P-256 key.
Result<Key> generatePrivateKey(std::string_view key_type);
// ECDSA as "EC PRIVATE KEY" (SEC 1), RSA as "RSA PRIVATE KEY" (PKCS #1).
Result<std::string> encodePrivateKey(const EVP_PKEY* key);
// The first PEM block: SEC 1, PKCS #1, or PKCS #8 holding an ECDSA or RSA key.
Result<Key> parsePrivateKey(std::string_view pem);

// The EAB MAC key as the authority hands it out: URL-safe base64 without or with padding, or
// standard base64.
Result<std::string> decodeEABKey(std::string_view text);

std::string Base64URL(std::string_view data);
Result<std::string> DecodeBase64(std::string_view text, bool url_safe, bool padded);
std::string PEMBlock(std::string_view type, std::string_view der);

// The public JWK of an ECDSA P-256 or RSA key, members in lexicographic order (RFC 7638), so the
// same text serves the request header and the thumbprint.
Result<std::string> PublicJWK(const EVP_PKEY* key);
// base64url(SHA-256(JWK)): the account part of every key authorization.
Result<std::string> JWKThumbprint(const EVP_PKEY* key);
// "ES256" or "RS256".
Result<std::string> JWSAlgorithm(const EVP_PKEY* key);

// A flattened JWS: {"protected","payload","signature"}. `header` is the protected header's JSON.
Result<std::string> SignJWS(const EVP_PKEY* key, std::string_view header, std::string_view payload);
// The same with an HMAC-SHA256 key (external account binding).
std::string SignJWSHS256(std::string_view mac_key, std::string_view header,
                         std::string_view payload);

// The certificate's end of validity in seconds since the epoch.
std::optional<int64_t> NotAfter(const X509* cert);

}  // namespace quarrow::acme
