/*
 * Mints and checks Retry tokens sealed with AES-256-GCM under a random 32-byte key held by each
 * AddressTokenKey, so a token only verifies against the instance that minted it. A token is laid
 * out as a magic byte, a 12-byte random nonce and the sealed plaintext. The plaintext holds an
 * 8-byte big-endian mint time, a length byte and the original DCID. The associated data is the
 * client string followed by the Retry connection ID, so a token opens only for the same client and
 * the same Retry SCID.
 */
#include "net/quic/address_token.h"

#include <openssl/aead.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

namespace quarrow::net::quic {
namespace {

// Checked before any decryption, so foreign tokens are rejected cheaply.
constexpr uint8_t kRetryMagic = 0xb6;
constexpr size_t kNonceLen = 12;

// Used unencrypted, so it must be rebuilt identically on verify, where the incoming DCID stands in
// for retry_scid.
std::string AssociatedData(std::string_view client, const ngtcp2_cid& cid) {
  std::string ad(client);
  ad.push_back(static_cast<char>(cid.datalen));
  ad.append(reinterpret_cast<const char*>(cid.data), cid.datalen);
  return ad;
}

}  // namespace

AddressTokenKey::AddressTokenKey() { RAND_bytes(key_.data(), key_.size()); }

std::vector<uint8_t> AddressTokenKey::MintRetryToken(std::string_view client,
                                                     const ngtcp2_cid& original_dcid,
                                                     const ngtcp2_cid& retry_scid,
                                                     uint64_t now_ns) const {
  uint8_t plain[8 + 1 + NGTCP2_MAX_CIDLEN];
  // Big-endian: the most significant byte of now_ns goes to plain[0].
  for (int i = 0; i < 8; ++i) plain[i] = static_cast<uint8_t>(now_ns >> (56 - 8 * i));
  plain[8] = static_cast<uint8_t>(original_dcid.datalen);
  std::memcpy(plain + 9, original_dcid.data, original_dcid.datalen);
  size_t plain_len = 9 + original_dcid.datalen;

  std::vector<uint8_t> token(1 + kNonceLen + plain_len +
                             EVP_AEAD_max_overhead(EVP_aead_aes_256_gcm()));
  token[0] = kRetryMagic;
  RAND_bytes(token.data() + 1, kNonceLen);
  std::string ad = AssociatedData(client, retry_scid);
  bssl::ScopedEVP_AEAD_CTX ctx;
  size_t out_len = 0;
  if (EVP_AEAD_CTX_init(ctx.get(), EVP_aead_aes_256_gcm(), key_.data(), key_.size(),
                        EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr) != 1 ||
      EVP_AEAD_CTX_seal(ctx.get(), token.data() + 1 + kNonceLen, &out_len,
                        token.size() - 1 - kNonceLen, token.data() + 1, kNonceLen, plain, plain_len,
                        reinterpret_cast<const uint8_t*>(ad.data()), ad.size()) != 1) {
    // An empty vector signals failure to the caller.
    return {};
  }
  token.resize(1 + kNonceLen + out_len);
  return token;
}

std::optional<ngtcp2_cid> AddressTokenKey::VerifyRetryToken(std::span<const uint8_t> token,
                                                            std::string_view client,
                                                            const ngtcp2_cid& dcid, uint64_t now_ns,
                                                            uint64_t lifetime_ns) const {
  // Fewer than 22 bytes cannot hold the magic byte, the nonce and the 9-byte header.
  if (token.size() < 1 + kNonceLen + 9 || token[0] != kRetryMagic) return std::nullopt;
  std::string ad = AssociatedData(client, dcid);
  uint8_t plain[64];
  size_t plain_len = 0;
  bssl::ScopedEVP_AEAD_CTX ctx;
  std::span<const uint8_t> sealed = token.subspan(1 + kNonceLen);
  if (EVP_AEAD_CTX_init(ctx.get(), EVP_aead_aes_256_gcm(), key_.data(), key_.size(),
                        EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr) != 1 ||
      sealed.size() > sizeof plain + 16 ||
      EVP_AEAD_CTX_open(ctx.get(), plain, &plain_len, sizeof plain, token.data() + 1, kNonceLen,
                        sealed.data(), sealed.size(), reinterpret_cast<const uint8_t*>(ad.data()),
                        ad.size()) != 1) {
    // Clears the queued error so a failed open does not show up in later error reporting on this
    // thread.
    ERR_clear_error();
    return std::nullopt;
  }
  if (plain_len < 9) return std::nullopt;
  uint64_t minted = 0;
  for (int i = 0; i < 8; ++i) minted = minted << 8 | plain[i];
  // Rejecting minted > now_ns also keeps the unsigned subtraction from wrapping.
  if (minted > now_ns || now_ns - minted > lifetime_ns) return std::nullopt;
  size_t cid_len = plain[8];
  // The length byte must account for exactly the rest of the plaintext.
  if (cid_len > NGTCP2_MAX_CIDLEN || 9 + cid_len != plain_len) return std::nullopt;
  ngtcp2_cid odcid;
  ngtcp2_cid_init(&odcid, plain + 9, cid_len);
  return odcid;
}

}  // namespace quarrow::net::quic
