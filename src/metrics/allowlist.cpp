/*
 * Parses text addresses and CIDR networks into one 16-byte form and tests whether a network
 * contains an address. IPv4 text is stored behind the IPv4-mapped prefix and flagged, and networks
 * store their base already masked, so a membership test is one masking and one array comparison.
 */
#include "metrics/allowlist.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quarrow::metrics {
namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void maskTo(std::array<uint8_t, 16>& bytes, int bits) {
  for (int i = 0; i < 16; ++i) {
    // Bits kept in byte i: with bits 107, byte 13 keeps 3, giving the mask 0xff00 >> 3 = 0x1fe0,
    // cast to 0xe0; later bytes keep 0.
    int keep = std::clamp(bits - i * 8, 0, 8);
    bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
}

}  // namespace

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  // The size must leave room for the terminating NUL that inet_pton needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddress a;
  if (inet_pton(AF_INET, buf, a.bytes.data() + 12) == 1) {
    std::memcpy(a.bytes.data(), kMappedPrefix, 12);
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  // A written IPv6 address inside the mapped range is flagged as IPv4 too.
  a.v4 = std::memcmp(a.bytes.data(), kMappedPrefix, 12) == 0;
  return a;
}

bool IPNetwork::Contains(const IPAddress& a) const {
  if (a.v4 != base.v4) return false;
  IPAddress masked = a;
  maskTo(masked.bytes, bits);
  return masked.bytes == base.bytes;
}

std::optional<IPNetwork> ParseIPNetwork(std::string_view text) {
  size_t slash = text.find('/');
  std::optional<IPAddress> addr = ParseIPAddress(text.substr(0, slash));
  if (!addr) return std::nullopt;
  // No slash means a network of exactly that address.
  if (slash == std::string_view::npos) return IPNetwork{*addr, 128};
  std::string_view prefix = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
  if (ec != std::errc() || end != prefix.data() + prefix.size() || prefix.empty()) {
    return std::nullopt;
  }
  // An IPv4 prefix counts from the start of the IPv4 part; a written IPv6 prefix over a mapped
  // address must still reach into it.
  const bool dotted = text.substr(0, slash).find(':') == std::string_view::npos;
  if (dotted) {
    if (bits > 32) return std::nullopt;
    // Dotted prefixes are shifted past the mapped prefix: /8 becomes 104.
    bits += 96;
  } else {
    if (bits > 128) return std::nullopt;
    if (bits < 96) addr->v4 = false;  // wider than the mapped range: an IPv6 network
  }
  IPNetwork net{*addr, bits};
  maskTo(net.base.bytes, bits);
  return net;
}

}  // namespace quarrow::metrics
