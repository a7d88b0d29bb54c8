// Self-signed certificates and keys made in-process for the tests.
#pragma once

#include <string>

#include "common/ssl.h"

#include <openssl/bn.h>
#include <openssl/ec_key.h>
#include <openssl/nid.h>
#include <openssl/rsa.h>

namespace quarrow::testing {

// Picks both the key algorithm and its PEM encoding: kPkcs1 gives an RSA key, and the other two
// give P-256 EC keys.
enum class KeyForm { kPkcs8, kSec1, kPkcs1 };

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// Copies out the bytes held in a memory BIO, giving an empty string if nothing was written.
inline std::string bioText(BIO* bio) {
  const uint8_t* data = nullptr;
  size_t len = 0;
  BIO_mem_contents(bio, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

// RSA keys are 2048-bit with exponent RSA_F4. Ownership of the inner key passes to pkey through
// release().
inline bssl::UniquePtr<EVP_PKEY> makeKey(KeyForm form) {
  bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
  if (form == KeyForm::kPkcs1) {
    bssl::UniquePtr<RSA> rsa(RSA_new());
    bssl::UniquePtr<BIGNUM> e(BN_new());
    BN_set_word(e.get(), RSA_F4);
    RSA_generate_key_ex(rsa.get(), 2048, e.get(), nullptr);
    EVP_PKEY_assign_RSA(pkey.get(), rsa.release());
  } else {
    bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    EC_KEY_generate_key(ec.get());
    EVP_PKEY_assign_EC_KEY(pkey.get(), ec.release());
  }
  return pkey;
}

// kPkcs8 writes the generic private key form. kSec1 and kPkcs1 write the algorithm-specific form,
// so the key must have been made with the matching KeyForm.
inline std::string keyPem(EVP_PKEY* key, KeyForm form) {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  switch (form) {
    case KeyForm::kPkcs8:
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyForm::kSec1:
      PEM_write_bio_ECPrivateKey(bio.get(), EVP_PKEY_get0_EC_KEY(key), nullptr, nullptr, 0, nullptr,
                                 nullptr);
      break;
    case KeyForm::kPkcs1:
      PEM_write_bio_RSAPrivateKey(bio.get(), EVP_PKEY_get0_RSA(key), nullptr, nullptr, 0, nullptr,
                                  nullptr);
      break;
  }
  return bioText(bio.get());
}

// A self-signed certificate for `cn`; `chain_extra` copies of it follow the leaf as a stand-in
// chain.
inline TestCert MakeCert(const std::string& cn, KeyForm form = KeyForm::kPkcs8,
                         int chain_extra = 0) {
  // The issuer is set to the subject and the certificate is signed with its own key. It is valid
  // from now for 86400 seconds, one day.
  auto key = makeKey(form);
  bssl::UniquePtr<X509> x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  X509_sign(x.get(), key.get(), EVP_sha256());
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  // The same certificate is written chain_extra + 1 times, leaf first.
  for (int i = 0; i <= chain_extra; ++i) PEM_write_bio_X509(bio.get(), x.get());
  return {bioText(bio.get()), keyPem(key.get(), form)};
}

}  // namespace quarrow::testing
