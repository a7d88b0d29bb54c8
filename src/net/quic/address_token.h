// Retry tokens: a server proves a client owns its address before spending state on it. The token
// is sealed under a process key and binds the client's address, the Retry's connection ID and the
// client's original Destination Connection ID, which the server needs for its transport
// parameters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace quarrow::net::quic {

class AddressTokenKey {
 public:
  AddressTokenKey();  // a fresh random key

  std::vector<uint8_t> MintRetryToken(std::string_view client, const ngtcp2_cid& original_dcid,
                                      const ngtcp2_cid& retry_scid, uint64_t now_ns) const;
  // The original DCID when the token is ours, for this client and this DCID (the Retry's SCID),
  // and younger than `lifetime_ns`.
  std::optional<ngtcp2_cid> VerifyRetryToken(std::span<const uint8_t> token,
                                             std::string_view client, const ngtcp2_cid& dcid,
                                             uint64_t now_ns, uint64_t lifetime_ns) const;

 private:
  std::array<uint8_t, 32> key_;
};

}  // namespace quarrow::net::quic
