/*
 * Builds the answers an ACME authority checks: the key authorization string and a self-signed
 * TLS-ALPN-01 certificate. TLSALPN01Certificate makes a fresh P-256 key, and fillCertificate fills
 * the certificate's fields, adds the domain as the DNS subjectAltName and the critical
 * acmeIdentifier extension, and signs with that same key. The DER certificate is then wrapped as
 * PEM and parsed with the key's PEM into a CertifiedKey.
 */
#include "acme/challenges.h"

#include <openssl/asn1.h>
#include <openssl/obj.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "acme/keys.h"

namespace quarrow::acme {
namespace {

// Long enough for a slow authority, short enough that a leaked one is worthless.
constexpr long kChallengeCertValidity = 7L * 24 * 3600;

// Returns false when any allocation, copy or append fails, leaving the certificate without the
// extension.
bool addDNSName(X509* cert, std::string_view domain) {
  bssl::UniquePtr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  bssl::UniquePtr<GENERAL_NAME> name(GENERAL_NAME_new());
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!names || !name || text == nullptr ||
      !ASN1_STRING_set(text, domain.data(), static_cast<int>(domain.size()))) {
    ASN1_IA5STRING_free(text);
    return false;
  }
  // From here `text` belongs to `name`, so it is freed with the name.
  GENERAL_NAME_set0_value(name.get(), GEN_DNS, text);
  if (!sk_GENERAL_NAME_push(names.get(), name.get())) return false;
  // The stack now owns the entry; releasing the smart pointer avoids freeing it twice when `names`
  // is freed with its elements.
  name.release();
  bssl::UniquePtr<X509_EXTENSION> ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool addAcmeIdentifier(X509* cert, std::string_view key_authorization) {
  // The two leading bytes are the DER OCTET STRING tag and length 32, so the extension's value is
  // itself an encoded OCTET STRING holding the 32-byte digest, 34 bytes in all.
  uint8_t value[2 + SHA256_DIGEST_LENGTH] = {0x04, SHA256_DIGEST_LENGTH};
  SHA256(reinterpret_cast<const uint8_t*>(key_authorization.data()), key_authorization.size(),
         value + 2);
  bssl::UniquePtr<ASN1_OBJECT> oid(OBJ_txt2obj(kAcmeIdentifierOID, 1));
  bssl::UniquePtr<ASN1_OCTET_STRING> data(ASN1_OCTET_STRING_new());
  if (!oid || !data || !ASN1_OCTET_STRING_set(data.get(), value, sizeof value)) return false;
  bssl::UniquePtr<X509_EXTENSION> ext(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), /*crit=*/1, data.get()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool fillCertificate(X509* cert, EVP_PKEY* key, std::string_view domain,
                     std::string_view key_authorization) {
  uint8_t serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER INTEGER positive without a leading zero byte, so the serial
  // fits in 16 content bytes.
  serial[0] &= 0x7f;
  bssl::UniquePtr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  X509_NAME* subject = X509_get_subject_name(cert);
  std::string cn(domain);
  // Each step runs only if the previous one succeeded. The issuer is set to the subject and the
  // signature uses the certificate's own key, making it self-signed.
  return X509_set_version(cert, X509_VERSION_3) && bn &&
         BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr &&
         X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert), kChallengeCertValidity) != nullptr &&
         X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const uint8_t*>(cn.data()),
                                    static_cast<int>(cn.size()), -1, 0) &&
         X509_set_issuer_name(cert, subject) && X509_set_pubkey(cert, key) &&
         addDNSName(cert, domain) && addAcmeIdentifier(cert, key_authorization) &&
         X509_sign(cert, key, EVP_sha256()) > 0;
}

}  // namespace

// Example: token "abc" and thumbprint "xyz" give "abc.xyz".
std::string KeyAuthorization(std::string_view token, std::string_view thumbprint) {
  std::string out(token);
  out.push_back('.');
  out.append(thumbprint);
  return out;
}

Result<ChallengeCert> TLSALPN01Certificate(std::string_view domain,
                                           std::string_view key_authorization) {
  auto key = generatePrivateKey("ecdsa-p256");
  if (!key) return Fail(key.error());
  bssl::UniquePtr<X509> cert(X509_new());
  if (!cert || !fillCertificate(cert.get(), key->get(), domain, key_authorization)) {
    return Fail(SslErrorText("building the challenge certificate failed"));
  }
  // i2d_X509 allocates the buffer when handed a null pointer; it is freed once the PEM copy
  // exists.
  uint8_t* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return Fail(SslErrorText("encoding the challenge certificate failed"));
  std::string cert_pem =
      PEMBlock("CERTIFICATE", std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  auto key_pem = encodePrivateKey(key->get());
  if (!key_pem) return Fail(key_pem.error());
  // Parsing with the key PEM gives the challenge certificate the same CertifiedKey shape as an
  // issued one.
  return net::tls::ParseCertifiedKey(cert_pem, *key_pem);
}

}  // namespace quarrow::acme
