/*
 * Thin wrappers over the OpenSSL-style calls RAND_bytes, SHA256, HMAC and CRYPTO_memcmp, plus a
 * lower-case hex encoder; RandomBytes can be forced to fail through a test flag.
 */
#include "verification/crypto.h"

#include <atomic>

#include "common/ssl.h"

#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace quarrow::verification {
namespace {
std::atomic<bool> g_random_fails{false};
}  // namespace

bool RandomBytes(std::span<uint8_t> out) {
  // While the test flag is set, the real random source is never read.
  if (g_random_fails.load(std::memory_order_relaxed)) return false;
  return RAND_bytes(out.data(), out.size()) == 1;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest digest;
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest.data());
  return digest;
}

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  // EVP_MAX_MD_SIZE bounds any digest; HMAC writes the real length, 32 for SHA-256, into mac_len.
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), key.size(), reinterpret_cast<const uint8_t*>(message.data()),
       message.size(), mac, &mac_len);
  return HexEncode(std::span<const uint8_t>(mac, mac_len));
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: the byte 0xa5 becomes "a5".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Only the length can show in the timing; the bytes themselves go through CRYPTO_memcmp.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace detail {
void SetRandomFailureForTest(bool fail) { g_random_fails.store(fail); }
}  // namespace detail

}  // namespace quarrow::verification
