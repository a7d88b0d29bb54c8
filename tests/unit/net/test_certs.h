// Self-signed certificates made in memory for TLS tests.
#pragma once

#include <openssl/ec_key.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ssl.h"
#include "net/tls/certified_key.h"

namespace quarrow::testing {

// Holds the server-side key and chain together with the same certificate as PEM text. The TLS
// tests hand `key` to the certificate selector and write `pem` to a file that a client context can
// trust.
struct TestCert {
  std::shared_ptr<const net::tls::CertifiedKey> key;
  std::string pem;  // the certificate, to trust it on the client side
};

// An ECDSA P-256 certificate for the DNS names `sans`, common name `cn`.
inline TestCert MakeTestCert(const std::string& cn, const std::vector<std::string>& sans) {
  // Each call generates a new key pair, and a failed generation throws.
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!ec || !EC_KEY_generate_key(ec.get())) throw std::runtime_error("EC key");
  bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
  // EVP_PKEY_assign_EC_KEY takes ownership of the key, hence release().
  EVP_PKEY_assign_EC_KEY(pkey.get(), ec.release());

  bssl::UniquePtr<X509> x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Valid from an hour ago (-3600 s) until a day ahead (86400 s), so the certificate is already
  // valid when a test handshakes right after creating it.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t*>(cn.c_str()),
                             -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate below, which makes it self-signed.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), pkey.get());
  bssl::UniquePtr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  // Each name becomes one DNS entry as given, so a wildcard such as "*.b.test" passes through
  // unchanged.
  for (const auto& dns : sans) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, dns.data(), int(dns.size()));
    GENERAL_NAME_set0_value(gn, GEN_DNS, text);
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  if (!X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, 0)) {
    throw std::runtime_error("SAN");
  }
  if (!X509_sign(x.get(), pkey.get(), EVP_sha256())) throw std::runtime_error("sign");

  uint8_t* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  auto ck = std::make_shared<net::tls::CertifiedKey>();
  // The chain holds only the leaf's DER, copied into a CRYPTO_BUFFER before the DER memory is
  // freed.
  ck->chain.emplace_back(CRYPTO_BUFFER_new(der, size_t(len), nullptr));
  OPENSSL_free(der);
  ck->key = std::move(pkey);

  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x.get());
  const uint8_t* data = nullptr;
  size_t data_len = 0;
  // BIO_mem_contents only points into the BIO's memory, so the PEM is copied into a std::string
  // before bio is destroyed.
  BIO_mem_contents(bio.get(), &data, &data_len);
  ck->leaf = std::move(x);
  return TestCert{std::move(ck), std::string(reinterpret_cast<const char*>(data), data_len)};
}

// Writes `text` to a fresh temporary file and returns its path.
inline std::string WriteTempFile(const std::string& text) {
  // mkstemp fills in the XXXXXX in place, so path names the created file afterwards, and the
  // caller is left to delete it.
  char path[] = "/tmp/quarrow-test-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  FILE* f = fdopen(fd, "w");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return path;
}

}  // namespace quarrow::testing
