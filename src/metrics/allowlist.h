// A list of networks that an address is checked against.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrow::metrics {

// An address in 16 bytes; IPv4 (and IPv4-mapped IPv6) held IPv4-mapped, flagged as IPv4 so that
// an IPv4 network never matches a native IPv6 address and the reverse.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

std::optional<IPAddress> ParseIPAddress(std::string_view text);

struct IPNetwork {
  IPAddress base;  // masked
  int bits = 0;    // prefix length over the 16 bytes (an IPv4 /8 is 104)

  bool Contains(const IPAddress& a) const;
};

// "10.0.0.0/8", "2001:db8::/32", or a single address as a network of just that address;
// nullopt when the text is neither.
std::optional<IPNetwork> ParseIPNetwork(std::string_view text);

}  // namespace quarrow::metrics
