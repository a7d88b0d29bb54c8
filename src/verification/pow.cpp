/*
 * Issues and checks the browser's proof of work: a challenge is random hex, and a nonce passes
 * when SHA-256 of the challenge followed by the nonce has the required leading zero bits.
 */
#include "verification/pow.h"

#include <algorithm>
#include <array>

#include "verification/clock.h"
#include "verification/crypto.h"

namespace quarrow::verification {

std::string formatBase36(int64_t value) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const bool negative = value < 0;
  // Magnitude as unsigned, so the most negative value has one too.
  uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string out;
  do {
    out.push_back(kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  // The sign goes last because the digits come out least significant first and the text is then
  // reversed; -37 collects "1", "1", "-" and becomes "-11".
  if (negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

POWChallenge GeneratePOWChallenge() {
  std::array<uint8_t, 16> bytes;
  if (RandomBytes(bytes)) return {HexEncode(bytes), kPowDifficulty};
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  // Hex of a text ending in the base-36 nanosecond count, so it is longer than the 32 characters
  // of the random form.
  return {HexEncode("fallback-challenge-" + formatBase36(nanos)), kPowDifficulty};
}

bool VerifyPOWChallenge(std::string_view challenge, std::string_view nonce, int64_t difficulty) {
  if (challenge.empty() || nonce.empty()) return false;
  std::string input;
  input.reserve(challenge.size() + nonce.size());
  input.append(challenge).append(nonce);
  const Sha256Digest h = Sha256(input);
  // For difficulty 21, full is 2, so bytes 0 and 1 must be zero; rem is 5, so the mask 0xF8 must
  // clear the top five bits of byte 2.
  const int64_t full = difficulty / 8;
  // Clamping keeps a difficulty of more than 256 bits inside the 32-byte digest; a difficulty of
  // zero or below checks nothing.
  const int64_t zero_bytes = std::clamp<int64_t>(full, 0, static_cast<int64_t>(h.size()));
  for (int64_t i = 0; i < zero_bytes; ++i) {
    if (h[i] != 0) return false;
  }
  const int64_t rem = difficulty % 8;
  if (rem > 0 && full < static_cast<int64_t>(h.size())) {
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rem));
    if ((h[full] & mask) != 0) return false;
  }
  return true;
}

}  // namespace quarrow::verification
