// Solves a challenge page's proof of work the way the page's worker does, for tests that play the
// page without a browser.
//
//   pow_solver <challenge> <difficulty>
//
// Prints the smallest decimal nonce n such that SHA-256(challenge + n) starts with `difficulty`
// zero bits.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "verification/pow.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pow_solver <challenge> <difficulty>\n");
    return 2;
  }
  const std::string challenge = argv[1];
  const long difficulty = std::strtol(argv[2], nullptr, 10);
  for (unsigned long long n = 0;; ++n) {
    const std::string nonce = std::to_string(n);
    if (quarrow::verification::VerifyPOWChallenge(challenge, nonce, difficulty)) {
      std::printf("%s\n", nonce.c_str());
      return 0;
    }
  }
}
