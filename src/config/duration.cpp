/*
 * Parses duration text into nanoseconds one number-and-unit segment at a time, adding up the
 * magnitude as an unsigned value and applying the sign once at the end. ReadNumber splits off each
 * segment's whole and fractional digits and UnitNanos scales them. Every step is checked against
 * 2^63, so an overflow becomes an invalid-duration error instead of a wrapped value.
 */
#include "config/duration.h"

#include <cstdint>
#include <string>

namespace quarrow::config {

namespace {

// Positive results may reach this minus one, negative ones exactly this.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, or 0 for an unknown unit.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;  // micro sign, mu
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60 * uint64_t{1000000000};
  if (unit == "h") return 3600 * uint64_t{1000000000};
  return 0;
}

tl::unexpected<Error> Invalid(std::string_view original) {
  return Fail("invalid duration \"" + std::string(original) + "\"", ErrorKind::kInvalid);
}

struct Number {
  uint64_t whole = 0;
  uint64_t fraction = 0;  // the fraction's digits as an integer...
  double scale = 1;       // ...divided by this
  bool any_digit = false;
  bool overflow = false;
};

// Reads "123", "123.45", ".5" or "1." from the front of `s`.
Number ReadNumber(std::string_view& s) {
  Number n;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    n.any_digit = true;
    // Once too large, the remaining digits are still consumed, so the caller rejects the whole
    // segment.
    if (n.overflow || n.whole > kMaxMagnitude / 10) {
      n.overflow = true;
      continue;
    }
    n.whole = n.whole * 10 + uint64_t(s[i] - '0');
    if (n.whole > kMaxMagnitude) n.overflow = true;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    bool saturated = false;  // digits past 64-bit precision add nothing measurable
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      n.any_digit = true;
      // Further digits are skipped but still consumed, so the unit scan starts after them.
      if (saturated || n.fraction > (kMaxMagnitude - 9) / 10) {
        saturated = true;
        continue;
      }
      n.fraction = n.fraction * 10 + uint64_t(s[i] - '0');
      n.scale *= 10;
    }
  }
  s.remove_prefix(i);
  return n;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign, so "-0" and "+0" are also zero; "0s" takes the normal path.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(text);
  uint64_t total = 0;
  while (!s.empty()) {
    // Only the first segment can fail here: later ones start where the unit scan stopped, at a
    // digit or '.'.
    if (s[0] != '.' && !IsDigit(s[0])) return Invalid(text);
    Number n = ReadNumber(s);
    if (!n.any_digit || n.overflow) return Invalid(text);
    // The unit runs up to the next digit or '.', so "1h30m" gives "h" then "m", and "1 s" gives
    // the unknown unit " s".
    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    std::string_view unit = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    if (unit.empty()) {
      return Fail("missing unit in duration \"" + std::string(text) + "\"", ErrorKind::kInvalid);
    }
    uint64_t per_unit = UnitNanos(unit);
    if (per_unit == 0) {
      return Fail(
          "unknown unit \"" + std::string(unit) + "\" in duration \"" + std::string(text) + "\"",
          ErrorKind::kInvalid);
    }
    // E.g. 2562047h passes and 2562048h fails, since 2^63 / 3.6e12 is about 2562047.8.
    if (n.whole > kMaxMagnitude / per_unit) return Invalid(text);
    uint64_t value = n.whole * per_unit;
    if (n.fraction > 0) {
      // "1.5h": whole 1, fraction 5, scale 10, so 3600e9 + 5 × 360e9 = 5400e9 ns.
      value += static_cast<uint64_t>(static_cast<double>(n.fraction) *
                                     (static_cast<double>(per_unit) / n.scale));
      if (value > kMaxMagnitude) return Invalid(text);
    }
    if (value > kMaxMagnitude - total) return Invalid(text);
    total += value;
  }
  // Unsigned negation: a total of exactly 2^63 becomes the minimum int64.
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return Invalid(text);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace quarrow::config
