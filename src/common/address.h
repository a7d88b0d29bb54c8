// IP addresses held as 16 bytes: an IPv4 address in its IPv4-mapped form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarrow {

using Address16 = std::array<uint8_t, 16>;

// Parses an IPv4 or IPv6 address; nullopt for any other text.
std::optional<Address16> ParseAddress(std::string_view text);

}  // namespace quarrow
