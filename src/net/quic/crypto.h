// QUIC packet protection on BoringSSL for ngtcp2: key derivation from TLS secrets, AEAD payload
// protection, header protection, key update, the Retry integrity tag and stateless reset tokens.
// Shared by the HTTP/3 server and client; both hand these functions to ngtcp2 as callbacks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "common/ssl.h"

namespace quarrow::net::quic {

inline constexpr size_t kStatelessResetTokenLen = NGTCP2_STATELESS_RESET_TOKENLEN;
inline constexpr size_t kMaxKeyLen = 32;
inline constexpr size_t kIvLen = 12;

// The packet protection of one TLS 1.3 cipher suite: AEAD, hash and header protection cipher.
// `protocol_id` is the IANA number (0x1301, 0x1302, 0x1303). False for a suite QUIC cannot use.
bool CryptoContextForSuite(uint16_t protocol_id, ngtcp2_crypto_ctx* ctx);
// Initial packets always use AES-128-GCM with SHA-256.
void InitialCryptoContext(ngtcp2_crypto_ctx* ctx);
// The AEAD that protects the Retry integrity tag (AES-128-GCM).
ngtcp2_crypto_aead RetryAead();

size_t AeadKeyLength(const ngtcp2_crypto_aead& aead);
size_t HashLength(const ngtcp2_crypto_md& md);

// HKDF-Expand-Label of TLS 1.3 with an empty context. False when BoringSSL refuses.
bool HkdfExpandLabel(const ngtcp2_crypto_md& md, std::span<const uint8_t> secret,
                     std::string_view label, std::span<uint8_t> out);

struct InitialSecrets {
  std::array<uint8_t, 32> client;
  std::array<uint8_t, 32> server;
};
// The QUIC v1 Initial secrets for the client's first Destination Connection ID.
InitialSecrets DeriveInitialSecrets(std::span<const uint8_t> dcid);

// The key, IV and header protection key one traffic secret expands to.
struct PacketKeys {
  std::array<uint8_t, kMaxKeyLen> key{};
  std::array<uint8_t, kIvLen> iv{};
  std::array<uint8_t, kMaxKeyLen> hp{};
  size_t key_len = 0;
  std::span<const uint8_t> Key() const { return {key.data(), key_len}; }
  std::span<const uint8_t> Hp() const { return {hp.data(), key_len}; }
};
bool DerivePacketKeys(const ngtcp2_crypto_ctx& ctx, std::span<const uint8_t> secret,
                      PacketKeys* out);

// Native contexts behind ngtcp2's opaque handles. A context created here is deleted with the
// matching Delete function, or by ngtcp2 through the delete callbacks once it owns it.
bool NewAeadContext(const ngtcp2_crypto_aead& aead, std::span<const uint8_t> key,
                    ngtcp2_crypto_aead_ctx* out);
bool NewHpContext(const ngtcp2_crypto_cipher& hp, std::span<const uint8_t> key,
                  ngtcp2_crypto_cipher_ctx* out);
void DeleteAeadContext(ngtcp2_crypto_aead_ctx* ctx);
void DeleteHpContext(ngtcp2_crypto_cipher_ctx* ctx);

// Owns an AEAD and a header protection context until ngtcp2 takes them.
struct KeyContexts {
  ngtcp2_crypto_aead_ctx aead{};
  ngtcp2_crypto_cipher_ctx hp{};
  KeyContexts() = default;
  KeyContexts(const KeyContexts&) = delete;
  KeyContexts& operator=(const KeyContexts&) = delete;
  ~KeyContexts() { Reset(); }
  // ngtcp2 owns both now.
  void Release() {
    aead = {};
    hp = {};
  }
  void Reset() {
    DeleteAeadContext(&aead);
    DeleteHpContext(&hp);
  }
};
bool NewKeyContexts(const ngtcp2_crypto_ctx& ctx, const PacketKeys& keys, KeyContexts* out);

// ngtcp2 callbacks (ngtcp2_encrypt, ngtcp2_decrypt, ngtcp2_hp_mask, ngtcp2_update_key, ...).
int Encrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
            const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
            const uint8_t* aad, size_t aadlen);
int Decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
            const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
            const uint8_t* aad, size_t aadlen);
int HpMask(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
           const uint8_t* sample);
int UpdateKey(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret,
              ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
              ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv, const uint8_t* current_rx_secret,
              const uint8_t* current_tx_secret, size_t secretlen, void* user_data);
void DeleteAeadCallback(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* ctx, void* user_data);
void DeleteHpCallback(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* ctx, void* user_data);
void RandCallback(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx* rand_ctx);

// Derives the Initial keys for `dcid` and installs them in `conn`: a server reads with the
// client's keys and writes with its own, a client the other way round.
int InstallInitialKeys(ngtcp2_conn* conn, const ngtcp2_cid& dcid, bool server);
// The same for a version chosen by compatible version negotiation (QUIC v1 only).
int InstallVersionInitialKeys(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid& dcid,
                              bool server);

// The 16-byte Retry integrity tag over the pseudo-packet: the original DCID, then the Retry packet
// without its tag.
std::array<uint8_t, 16> RetryIntegrityTag(std::span<const uint8_t> original_dcid,
                                          std::span<const uint8_t> retry_without_tag);
// An AES-128-GCM context keyed for Retry integrity tags; the caller deletes it.
bool NewRetryAeadContext(ngtcp2_crypto_aead_ctx* out);

// Stateless reset tokens: HMAC-SHA256 of the connection ID under a process secret, truncated, so
// any worker (and a restarted process with the same secret) can answer for a CID it has lost.
class ResetTokenKey {
 public:
  ResetTokenKey();  // a fresh random secret
  explicit ResetTokenKey(std::span<const uint8_t, 32> secret);
  void Token(std::span<const uint8_t> cid, uint8_t out[kStatelessResetTokenLen]) const;

 private:
  std::array<uint8_t, 32> secret_;
};

}  // namespace quarrow::net::quic
