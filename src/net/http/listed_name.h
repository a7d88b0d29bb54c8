// Case-blind membership in a constant list of field names, for the screens that look at every
// field of a section.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "net/http/headers.h"

namespace quarrow::net::http {

// Bit n is set when one of `names` is n bytes long (names of 64 bytes or more are never in such
// a list).
template <size_t N>
constexpr uint64_t NameLengthMask(const std::array<std::string_view, N>& names) {
  uint64_t mask = 0;
  for (auto n : names) mask |= n.size() < 64 ? uint64_t(1) << n.size() : 0;
  return mask;
}

// Whether `name`, in any case, is one of the constant list `Names`. Most names are ruled out by
// their length before any comparison.
template <const auto& Names>
bool IsListedName(std::string_view name) {
  static constexpr uint64_t kLengths = NameLengthMask(Names);
  if (name.size() >= 64 || ((kLengths >> name.size()) & 1) == 0) return false;
  for (std::string_view listed : Names) {
    if (EqualFold(name, listed)) return true;
  }
  return false;
}

}  // namespace quarrow::net::http
