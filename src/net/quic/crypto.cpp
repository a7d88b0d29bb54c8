/*
 * Implements QUIC packet protection for ngtcp2 on BoringSSL. Each TLS cipher suite maps to an
 * AEAD, a hash and a header protection cipher. A traffic secret is expanded with HKDF-Expand-Label
 * into a key, an IV and a header protection key, and those become native contexts behind ngtcp2's
 * opaque handles. ngtcp2 owns each context once installed and frees it through the delete
 * callbacks; until then KeyContexts frees it. Initial keys come from the client's Destination
 * Connection ID and a fixed salt. Retry tags and stateless reset tokens need no per-connection
 * state.
 */
#include "net/quic/crypto.h"

#include <openssl/aead.h>
#include <openssl/chacha.h>
#include <openssl/cipher.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

namespace quarrow::net::quic {
namespace {

// QUIC v1 initial salt.
constexpr uint8_t kInitialSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// ChaCha20 header protection has no EVP_CIPHER; this tag marks it in ngtcp2_crypto_cipher.
const char kChaChaHp = 0;

// A header protection context: an AES-ECB cipher context or a ChaCha20 key.
struct HpBox {
  // Selects what `native` points to: a heap copy of a 32-byte ChaCha20 key when true, an
  // EVP_CIPHER_CTX when false. DeleteHpContext frees the matching type.
  bool chacha;
  // Owned by the box and freed only through DeleteHpContext.
  void* native;
};

// Usage limits per key: AES-GCM confidentiality and integrity bounds for packets up to 2^16
// bytes, ChaCha20-Poly1305 integrity bound.
constexpr uint64_t kAesGcmMaxEncryption = 1ull << 23;
constexpr uint64_t kAesGcmMaxDecryptionFailure = 1ull << 52;
constexpr uint64_t kChaChaMaxEncryption = 1ull << 62;
constexpr uint64_t kChaChaMaxDecryptionFailure = 1ull << 36;

// ngtcp2 stores every handle as void*; these casts recover the BoringSSL types FillContext stored.
const EVP_AEAD* NativeAead(const ngtcp2_crypto_aead& aead) {
  return static_cast<const EVP_AEAD*>(aead.native_handle);
}
const EVP_MD* NativeMd(const ngtcp2_crypto_md& md) {
  return static_cast<const EVP_MD*>(md.native_handle);
}
// Only the address of kChaChaHp is compared, never its value, so any other cipher handle is taken
// as an EVP_CIPHER.
bool IsChaChaHp(const ngtcp2_crypto_cipher& hp) { return hp.native_handle == &kChaChaHp; }

// The const_casts are needed because ngtcp2's handle fields are non-const void*; the BoringSSL
// objects are never written through them. max_overhead is the AEAD tag length, 16 bytes for each
// suite here.
void FillContext(ngtcp2_crypto_ctx* ctx, const EVP_AEAD* aead, const EVP_MD* md, const void* hp,
                 uint64_t max_encryption, uint64_t max_decryption_failure) {
  ctx->aead.native_handle = const_cast<EVP_AEAD*>(aead);
  ctx->aead.max_overhead = EVP_AEAD_max_overhead(aead);
  ctx->md.native_handle = const_cast<EVP_MD*>(md);
  ctx->hp.native_handle = const_cast<void*>(hp);
  ctx->max_encryption = max_encryption;
  ctx->max_decryption_failure = max_decryption_failure;
}

}  // namespace

// On an unknown suite it returns false and leaves `ctx` untouched, so the caller must not read it.
bool CryptoContextForSuite(uint16_t protocol_id, ngtcp2_crypto_ctx* ctx) {
  switch (protocol_id) {
    case 0x1301:  // TLS_AES_128_GCM_SHA256
      // AES suites protect headers with the AES-ECB cipher whose key length matches the AEAD key.
      FillContext(ctx, EVP_aead_aes_128_gcm(), EVP_sha256(), EVP_aes_128_ecb(),
                  kAesGcmMaxEncryption, kAesGcmMaxDecryptionFailure);
      return true;
    case 0x1302:  // TLS_AES_256_GCM_SHA384
      FillContext(ctx, EVP_aead_aes_256_gcm(), EVP_sha384(), EVP_aes_256_ecb(),
                  kAesGcmMaxEncryption, kAesGcmMaxDecryptionFailure);
      return true;
    case 0x1303:  // TLS_CHACHA20_POLY1305_SHA256
      // ChaCha20 has no EVP_CIPHER for header protection, so the tag address stands in the hp
      // handle and HpMask branches on it.
      FillContext(ctx, EVP_aead_chacha20_poly1305(), EVP_sha256(), &kChaChaHp, kChaChaMaxEncryption,
                  kChaChaMaxDecryptionFailure);
      return true;
    default:
      return false;
  }
}

// The result can be ignored because 0x1301 is always one of the switch's cases.
void InitialCryptoContext(ngtcp2_crypto_ctx* ctx) { CryptoContextForSuite(0x1301, ctx); }

ngtcp2_crypto_aead RetryAead() {
  ngtcp2_crypto_aead aead;
  // Same AEAD as the Initial context, but without a hash or header protection, because only the
  // tag is computed.
  aead.native_handle = const_cast<EVP_AEAD*>(EVP_aead_aes_128_gcm());
  aead.max_overhead = EVP_AEAD_max_overhead(EVP_aead_aes_128_gcm());
  return aead;
}

size_t AeadKeyLength(const ngtcp2_crypto_aead& aead) {
  return EVP_AEAD_key_length(NativeAead(aead));
}

size_t HashLength(const ngtcp2_crypto_md& md) { return EVP_MD_size(NativeMd(md)); }

// The info buffer holds at most 2 + 1 + 255 + 1 bytes: the length, the label length, a label of up
// to 255 bytes and the empty context's zero length byte. For a 16-byte output and label "quic
// key": 00 10, then 0e (6 + 8 = 14), then "tls13 quic key", then 00, so n = 18.
bool HkdfExpandLabel(const ngtcp2_crypto_md& md, std::span<const uint8_t> secret,
                     std::string_view label, std::span<uint8_t> out) {
  // struct { uint16 length; opaque label<7..255> = "tls13 " + label; opaque context<0..255>; }
  constexpr std::string_view kPrefix = "tls13 ";
  uint8_t info[2 + 1 + 255 + 1];
  size_t label_len = kPrefix.size() + label.size();
  // These limits keep the label within its one-byte length and the output within its two-byte
  // length, which the info buffer relies on.
  if (label_len > 255 || out.size() > 0xffff) return false;
  size_t n = 0;
  // The output length is written big-endian.
  info[n++] = static_cast<uint8_t>(out.size() >> 8);
  info[n++] = static_cast<uint8_t>(out.size());
  info[n++] = static_cast<uint8_t>(label_len);
  std::memcpy(info + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // empty context
  return HKDF_expand(out.data(), out.size(), NativeMd(md), secret.data(), secret.size(), info, n) ==
         1;
}

// HKDF-Extract uses the DCID as input keying material and the salt as salt; SHA-256 gives a
// 32-byte PRK. Each 32-byte InitialSecrets array is then filled by one expand. An empty DCID is
// still hashed as zero bytes of input.
InitialSecrets DeriveInitialSecrets(std::span<const uint8_t> dcid) {
  ngtcp2_crypto_ctx ctx;
  InitialCryptoContext(&ctx);
  uint8_t initial_secret[EVP_MAX_MD_SIZE];
  size_t initial_len = 0;
  HKDF_extract(initial_secret, &initial_len, EVP_sha256(), dcid.data(), dcid.size(), kInitialSalt,
               sizeof kInitialSalt);
  InitialSecrets secrets;
  std::span<const uint8_t> prk(initial_secret, initial_len);
  HkdfExpandLabel(ctx.md, prk, "client in", secrets.client);
  HkdfExpandLabel(ctx.md, prk, "server in", secrets.server);
  // Wipes the whole buffer, not just initial_len, so no part of the PRK stays on the stack.
  OPENSSL_cleanse(initial_secret, sizeof initial_secret);
  return secrets;
}

// key_len is 16 for AES-128-GCM and 32 for AES-256-GCM and ChaCha20-Poly1305. The header
// protection key takes the same length, and the IV is always kIvLen (12) bytes. The && chain stops
// at the first failing expand, leaving `out` partly filled.
bool DerivePacketKeys(const ngtcp2_crypto_ctx& ctx, std::span<const uint8_t> secret,
                      PacketKeys* out) {
  out->key_len = AeadKeyLength(ctx.aead);
  // Keeps the expansion inside the fixed kMaxKeyLen arrays of PacketKeys.
  if (out->key_len > kMaxKeyLen) return false;
  return HkdfExpandLabel(ctx.md, secret, "quic key", {out->key.data(), out->key_len}) &&
         HkdfExpandLabel(ctx.md, secret, "quic iv", out->iv) &&
         HkdfExpandLabel(ctx.md, secret, "quic hp", {out->hp.data(), out->key_len});
}

bool NewAeadContext(const ngtcp2_crypto_aead& aead, std::span<const uint8_t> key,
                    ngtcp2_crypto_aead_ctx* out) {
  EVP_AEAD_CTX* ctx =
      EVP_AEAD_CTX_new(NativeAead(aead), key.data(), key.size(), EVP_AEAD_DEFAULT_TAG_LENGTH);
  // The handle is stored even when creation fails, so a failed context is nullptr and
  // DeleteAeadContext skips it.
  out->native_handle = ctx;
  return ctx != nullptr;
}

bool NewHpContext(const ngtcp2_crypto_cipher& hp, std::span<const uint8_t> key,
                  ngtcp2_crypto_cipher_ctx* out) {
  // Cleared first so every failure path leaves a handle that DeleteHpContext ignores.
  out->native_handle = nullptr;
  if (IsChaChaHp(hp)) {
    // The ChaCha20 key must be exactly 32 bytes; a shorter span would be read past its end by the
    // copy.
    if (key.size() != 32) return false;
    auto* copy = new std::array<uint8_t, 32>;
    std::memcpy(copy->data(), key.data(), 32);
    out->native_handle = new HpBox{true, copy};
    return true;
  }
  auto* cipher = static_cast<const EVP_CIPHER*>(hp.native_handle);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  // ECB needs no IV. With padding off, EncryptUpdate on one 16-byte block returns exactly 16
  // bytes, as HpMask requires.
  if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return false;
  }
  out->native_handle = new HpBox{false, ctx};
  return true;
}

void DeleteAeadContext(ngtcp2_crypto_aead_ctx* ctx) {
  // The null check and the reset after freeing let this be called twice, or on a handle that was
  // never created.
  if (ctx->native_handle == nullptr) return;
  EVP_AEAD_CTX_free(static_cast<EVP_AEAD_CTX*>(ctx->native_handle));
  ctx->native_handle = nullptr;
}

void DeleteHpContext(ngtcp2_crypto_cipher_ctx* ctx) {
  if (ctx->native_handle == nullptr) return;
  auto* box = static_cast<HpBox*>(ctx->native_handle);
  if (box->chacha) {
    auto* key = static_cast<std::array<uint8_t, 32>*>(box->native);
    // The key is wiped before the memory is returned.
    OPENSSL_cleanse(key->data(), key->size());
    delete key;
  } else {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(box->native));
  }
  delete box;
  ctx->native_handle = nullptr;
}

bool NewKeyContexts(const ngtcp2_crypto_ctx& ctx, const PacketKeys& keys, KeyContexts* out) {
  // Frees whatever `out` held before, so a reused KeyContexts does not leak.
  out->Reset();
  if (!NewAeadContext(ctx.aead, keys.Key(), &out->aead) ||
      !NewHpContext(ctx.hp, keys.Hp(), &out->hp)) {
    // Frees the AEAD context when only header protection failed, so the caller gets both contexts
    // or neither.
    out->Reset();
    return false;
  }
  return true;
}

int Encrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
            const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
            const uint8_t* aad, size_t aadlen) {
  size_t out_len = 0;
  auto* ctx = static_cast<const EVP_AEAD_CTX*>(aead_ctx->native_handle);
  // `dest` must have room for plaintextlen + max_overhead bytes, the ciphertext followed by the
  // tag.
  if (EVP_AEAD_CTX_seal(ctx, dest, &out_len, plaintextlen + aead->max_overhead, nonce, noncelen,
                        plaintext, plaintextlen, aad, aadlen) != 1) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
            const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
            const uint8_t* aad, size_t aadlen) {
  // A ciphertext shorter than the tag cannot be valid, and the subtraction below would wrap around
  // without this check.
  if (ciphertextlen < aead->max_overhead) return NGTCP2_ERR_DECRYPT;
  size_t out_len = 0;
  auto* ctx = static_cast<const EVP_AEAD_CTX*>(aead_ctx->native_handle);
  // BoringSSL clears max_out_len bytes of dest on failure: it must be the plaintext's size.
  if (EVP_AEAD_CTX_open(ctx, dest, &out_len, ciphertextlen - aead->max_overhead, nonce, noncelen,
                        ciphertext, ciphertextlen, aad, aadlen) != 1) {
    // Drops BoringSSL's error queue entry so a routine authentication failure does not linger for
    // later error checks.
    ERR_clear_error();
    return NGTCP2_ERR_DECRYPT;
  }
  return 0;
}

int HpMask(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
           const uint8_t* sample) {
  (void)hp;
  auto* box = static_cast<const HpBox*>(hp_ctx->native_handle);
  if (box->chacha) {
    // ChaCha20 with the sample's first four bytes as the block counter and the rest as nonce,
    // applied to five zero bytes.
    static constexpr uint8_t kZeros[NGTCP2_HP_MASKLEN] = {};
    // The block counter is read little-endian. The remaining 12 sample bytes form the nonce, and
    // encrypting zeros yields the keystream itself as the mask.
    uint32_t counter = static_cast<uint32_t>(sample[0]) | static_cast<uint32_t>(sample[1]) << 8 |
                       static_cast<uint32_t>(sample[2]) << 16 |
                       static_cast<uint32_t>(sample[3]) << 24;
    auto* key = static_cast<const std::array<uint8_t, 32>*>(box->native);
    CRYPTO_chacha_20(dest, kZeros, sizeof kZeros, key->data(), sample + 4, counter);
    return 0;
  }
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(box->native);
  int len = 0;
  // The whole 16-byte sample is encrypted as one ECB block; ngtcp2 uses only the first mask bytes
  // it needs.
  if (EVP_EncryptUpdate(ctx, dest, &len, sample, NGTCP2_HP_SAMPLELEN) != 1 ||
      len != NGTCP2_HP_SAMPLELEN) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// ngtcp2 passes the current secrets. This derives the next ones in place into rx_secret and
// tx_secret, and new AEAD contexts and IVs for both directions. The connection's crypto context
// supplies the hash and AEAD of the negotiated suite.
int UpdateKey(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret,
              ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
              ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv, const uint8_t* current_rx_secret,
              const uint8_t* current_tx_secret, size_t secretlen, void* user_data) {
  (void)user_data;
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn);
  // The next generation of secrets; header protection keys do not change.
  auto next = [&](const uint8_t* current, uint8_t* secret, uint8_t* iv,
                  ngtcp2_crypto_aead_ctx* aead_ctx) {
    // "quic ku" turns a secret into the next generation's secret of the same length.
    if (!HkdfExpandLabel(ctx->md, {current, secretlen}, "quic ku", {secret, secretlen})) {
      return false;
    }
    PacketKeys keys;
    keys.key_len = AeadKeyLength(ctx->aead);
    if (!HkdfExpandLabel(ctx->md, {secret, secretlen}, "quic key",
                         {keys.key.data(), keys.key_len}) ||
        !HkdfExpandLabel(ctx->md, {secret, secretlen}, "quic iv", keys.iv)) {
      return false;
    }
    std::memcpy(iv, keys.iv.data(), kIvLen);
    bool ok = NewAeadContext(ctx->aead, keys.Key(), aead_ctx);
    // The key is wiped once the AEAD context holds its own copy.
    OPENSSL_cleanse(keys.key.data(), keys.key.size());
    return ok;
  };
  if (!next(current_rx_secret, rx_secret, rx_iv, rx_aead_ctx)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!next(current_tx_secret, tx_secret, tx_iv, tx_aead_ctx)) {
    // Frees the new read context so ngtcp2 receives neither direction's keys after a failure.
    DeleteAeadContext(rx_aead_ctx);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

void DeleteAeadCallback(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) {
  DeleteAeadContext(ctx);
}

void DeleteHpCallback(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) { DeleteHpContext(ctx); }

// Also fills PATH_CHALLENGE data through the callback set in tls.cpp.
void RandCallback(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
  RAND_bytes(dest, destlen);
}

namespace {

// Initial keys for `dcid`; `vneg_version` non-zero installs them for a compatible version
// negotiated later in the handshake.
int InstallInitial(ngtcp2_conn* conn, const ngtcp2_cid& dcid, bool server, uint32_t vneg_version) {
  // Initial packets always use the AES-128-GCM context, whatever suite TLS negotiates later.
  ngtcp2_crypto_ctx ctx;
  InitialCryptoContext(&ctx);
  // The initial crypto context is set only for the connection's first version; a negotiated
  // version keeps the one already set.
  if (vneg_version == 0) ngtcp2_conn_set_initial_crypto_ctx(conn, &ctx);

  InitialSecrets secrets = DeriveInitialSecrets({dcid.data, dcid.datalen});
  PacketKeys client_keys, server_keys;
  if (!DerivePacketKeys(ctx, secrets.client, &client_keys) ||
      !DerivePacketKeys(ctx, secrets.server, &server_keys)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Each side reads with the peer's keys and writes with its own.
  const PacketKeys& rx = server ? client_keys : server_keys;
  const PacketKeys& tx = server ? server_keys : client_keys;
  KeyContexts rx_ctx, tx_ctx;
  // If the second call fails, the destructors free the first set of contexts.
  if (!NewKeyContexts(ctx, rx, &rx_ctx) || !NewKeyContexts(ctx, tx, &tx_ctx)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  int rv = vneg_version == 0
               ? ngtcp2_conn_install_initial_key(conn, &rx_ctx.aead, rx.iv.data(), &rx_ctx.hp,
                                                 &tx_ctx.aead, tx.iv.data(), &tx_ctx.hp, kIvLen)
               : ngtcp2_conn_install_vneg_initial_key(conn, vneg_version, &rx_ctx.aead,
                                                      rx.iv.data(), &rx_ctx.hp, &tx_ctx.aead,
                                                      tx.iv.data(), &tx_ctx.hp, kIvLen);
  if (rv != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Released only after ngtcp2 accepted the keys. On any earlier return the destructors free the
  // contexts, so ownership is never shared.
  rx_ctx.Release();
  tx_ctx.Release();
  return 0;
}

}  // namespace

int InstallInitialKeys(ngtcp2_conn* conn, const ngtcp2_cid& dcid, bool server) {
  return InstallInitial(conn, dcid, server, 0);
}

int InstallVersionInitialKeys(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid& dcid,
                              bool server) {
  // Only QUIC v1's salt and labels are implemented; other versions are never offered.
  if (version != NGTCP2_PROTO_VER_V1) return NGTCP2_ERR_CALLBACK_FAILURE;
  return InstallInitial(conn, dcid, server, version);
}

namespace {
// sizeof - 1 below leaves out the terminating zero byte of the string literal these macros expand
// to.
constexpr uint8_t kRetryKey[] = NGTCP2_RETRY_KEY_V1;
constexpr uint8_t kRetryNonce[] = NGTCP2_RETRY_NONCE_V1;
}  // namespace

std::array<uint8_t, 16> RetryIntegrityTag(std::span<const uint8_t> original_dcid,
                                          std::span<const uint8_t> retry_without_tag) {
  std::array<uint8_t, 16> tag{};
  // The pseudo-packet is the one-byte DCID length, the DCID, then the Retry packet without its
  // tag. An 8-byte DCID gives a leading 0x08.
  std::vector<uint8_t> pseudo;
  pseudo.reserve(1 + original_dcid.size() + retry_without_tag.size());
  pseudo.push_back(static_cast<uint8_t>(original_dcid.size()));
  pseudo.insert(pseudo.end(), original_dcid.begin(), original_dcid.end());
  pseudo.insert(pseudo.end(), retry_without_tag.begin(), retry_without_tag.end());
  // The scoped context is cleaned up on return, whether or not init succeeded.
  bssl::ScopedEVP_AEAD_CTX ctx;
  size_t out_len = 0;
  if (EVP_AEAD_CTX_init(ctx.get(), EVP_aead_aes_128_gcm(), kRetryKey, sizeof kRetryKey - 1,
                        EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr) == 1) {
    // An empty plaintext: the whole output is the tag.
    EVP_AEAD_CTX_seal(ctx.get(), tag.data(), &out_len, tag.size(), kRetryNonce,
                      sizeof kRetryNonce - 1, nullptr, 0, pseudo.data(), pseudo.size());
  }
  // If the context cannot be initialised, the tag is returned as all zeros.
  return tag;
}

bool NewRetryAeadContext(ngtcp2_crypto_aead_ctx* out) {
  return NewAeadContext(RetryAead(), {kRetryKey, sizeof kRetryKey - 1}, out);
}

// A fresh random secret means tokens from an earlier process no longer match.
ResetTokenKey::ResetTokenKey() { RAND_bytes(secret_.data(), secret_.size()); }

ResetTokenKey::ResetTokenKey(std::span<const uint8_t, 32> secret) {
  std::memcpy(secret_.data(), secret.data(), secret_.size());
}

// The token depends only on the secret and the CID, so the same CID always yields the same token
// under one key. HMAC-SHA256 gives 32 bytes and the first kStatelessResetTokenLen of them are
// kept.
void ResetTokenKey::Token(std::span<const uint8_t> cid,
                          uint8_t out[kStatelessResetTokenLen]) const {
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  HMAC(EVP_sha256(), secret_.data(), secret_.size(), cid.data(), cid.size(), mac, &mac_len);
  std::memcpy(out, mac, kStatelessResetTokenLen);
}

}  // namespace quarrow::net::quic
