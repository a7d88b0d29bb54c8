// The few primitives the verification state is built from: random bytes, SHA-256, HMAC-SHA256,
// lower-case hex and a comparison whose time does not depend on the bytes compared.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarrow::verification {

using Sha256Digest = std::array<uint8_t, 32>;

// Fills `out` from the system's cryptographic source; false when it failed.
bool RandomBytes(std::span<uint8_t> out);

Sha256Digest Sha256(std::string_view data);
// Lower-case hex (64 characters) of HMAC-SHA256 keyed with the bytes of `key`.
std::string HmacSha256Hex(std::string_view key, std::string_view message);
std::string HexEncode(std::span<const uint8_t> bytes);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            bytes.size()));
}

// Same length and same bytes, in time independent of where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

namespace detail {
// Seam for tests: makes RandomBytes fail, as a broken random source would.
void SetRandomFailureForTest(bool fail);
}  // namespace detail

}  // namespace quarrow::verification
