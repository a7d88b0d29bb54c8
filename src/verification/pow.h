// The proof of work a challenged visitor's browser performs: find a nonce such that SHA-256 of
// the challenge followed by the nonce starts with `difficulty` zero bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarrow::verification {

inline constexpr int64_t kPowDifficulty = 21;

struct POWChallenge {
  std::string challenge;
  int64_t difficulty = kPowDifficulty;
};

// 32 hex characters of fresh random bytes; a time-based text when the random source fails.
POWChallenge GeneratePOWChallenge();
bool VerifyPOWChallenge(std::string_view challenge, std::string_view nonce, int64_t difficulty);

// `value` in base 36 with lower-case digits.
std::string formatBase36(int64_t value);

}  // namespace quarrow::verification
