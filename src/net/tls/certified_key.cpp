/*
 * Turns a PEM certificate chain and a PEM private key into one shared, immutable CertifiedKey.
 * readChain collects every CERTIFICATE block as DER buffers, and parseLeaf decodes the first of
 * them. readKey reads the key and refuses any passphrase prompt. ParseCertifiedKey runs these
 * steps in that order, checks that the key belongs to the leaf, then moves all three into the
 * result.
 */
#include <functional>

#include "net/tls/certified_key.h"

#include <climits>
#include <cstdint>

namespace quarrow::net::tls {
namespace {

// BIO_new_mem_buf takes an int length, so text longer than INT_MAX yields null instead of a
// truncated buffer; callers report null as input too large.
bssl::UniquePtr<BIO> memoryBio(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return bssl::UniquePtr<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// True when the last error only says that no further PEM block follows.
bool onlyNoStartLine() {
  // The last queued error decides: a clean end of the text leaves PEM_R_NO_START_LINE there, and
  // an empty queue (code 0) counts as a real failure.
  uint32_t code = ERR_peek_last_error();
  return code != 0 && ERR_GET_LIB(code) == ERR_LIB_PEM &&
         ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

// Every "CERTIFICATE" block of the text, in order, as DER buffers. Other blocks are skipped.
Result<std::vector<bssl::UniquePtr<CRYPTO_BUFFER>>> readChain(std::string_view pem) {
  auto bio = memoryBio(pem);
  if (!bio) return Fail("certificate PEM too large", ErrorKind::kInvalid);
  std::vector<bssl::UniquePtr<CRYPTO_BUFFER>> chain;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    uint8_t* data = nullptr;
    long len = 0;
    if (!PEM_read_bio(bio.get(), &name, &header, &data, &len)) {
      if (onlyNoStartLine()) break;
      return Fail(SslErrorText("malformed certificate PEM"), ErrorKind::kInvalid);
    }
    // These owners free all three allocations on every path out of this iteration, including the
    // skip of a non-certificate block.
    bssl::UniquePtr<char> name_owner(name), header_owner(header);
    bssl::UniquePtr<uint8_t> data_owner(data);
    if (std::string_view(name) != "CERTIFICATE") continue;
    chain.emplace_back(CRYPTO_BUFFER_new(data, static_cast<size_t>(len), nullptr));
    if (!chain.back()) return Fail(SslErrorText("out of memory"));
  }
  // Drops the no-start-line error that ended the loop so it does not linger in the thread's queue.
  ERR_clear_error();
  if (chain.empty()) return Fail("no certificate found in PEM data", ErrorKind::kInvalid);
  return chain;
}

Result<bssl::UniquePtr<X509>> parseLeaf(const CRYPTO_BUFFER* der) {
  const uint8_t* p = CRYPTO_BUFFER_data(der);
  bssl::UniquePtr<X509> leaf(d2i_X509(nullptr, &p, static_cast<long>(CRYPTO_BUFFER_len(der))));
  if (!leaf) return Fail(SslErrorText("malformed leaf certificate"), ErrorKind::kInvalid);
  return leaf;
}

// An encrypted key cannot be served: refuse to ask for a passphrase.
int noPassphrase(char*, int, int, void*) { return 0; }

// Reads "PRIVATE KEY" (PKCS #8), "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY" (SEC 1).
Result<bssl::UniquePtr<EVP_PKEY>> readKey(std::string_view pem) {
  auto bio = memoryBio(pem);
  if (!bio) return Fail("private key PEM too large", ErrorKind::kInvalid);
  bssl::UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return Fail(SslErrorText("no private key found in PEM data"), ErrorKind::kInvalid);
  ERR_clear_error();
  return key;
}

}  // namespace

Result<std::shared_ptr<const CertifiedKey>> ParseCertifiedKey(std::string_view cert_pem,
                                                              std::string_view key_pem) {
  auto chain = readChain(cert_pem);
  if (!chain) return Fail(chain.error());
  auto leaf = parseLeaf(chain->front().get());
  if (!leaf) return Fail(leaf.error());
  auto key = readKey(key_pem);
  if (!key) return Fail(key.error());
  // Compares the leaf's public key with the private key; the error this queues is cleared so the
  // plain message stands alone.
  if (!X509_check_private_key(leaf->get(), key->get())) {
    ERR_clear_error();
    return Fail("private key does not match public key", ErrorKind::kInvalid);
  }
  auto out = std::make_shared<CertifiedKey>();
  out->chain = std::move(*chain);
  out->key = std::move(*key);
  out->leaf = std::move(*leaf);
  return std::shared_ptr<const CertifiedKey>(std::move(out));
}

}  // namespace quarrow::net::tls
