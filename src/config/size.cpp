/*
 * Parses byte sizes from text. ParseConfigSize upper-cases and trims the text, lets CutUnit strip
 * a unit and return its multiplier, parses the remaining count with ParseInt64, and multiplies. It
 * rejects counts below 1 and products past INT64_MAX. For example " 10 mb " becomes "10 MB",
 * CutUnit leaves "10 " and returns 1048576, and the result is 10485760.
 */
#include "config/size.h"

#include <cstdint>
#include <string>

namespace quarrow::config {

namespace {

constexpr uint64_t kKB = 1024;
constexpr uint64_t kMB = 1024 * kKB;
constexpr uint64_t kGB = 1024 * kMB;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

namespace detail {

// Works on upper-cased text. The two-letter units are tried before "B", since "10GB" also ends in
// "B" and would otherwise leave "10G". A bare "B" is cut too, leaving an empty count that
// ParseInt64 then rejects.
uint64_t CutUnit(std::string_view& s) {
  auto cut = [&](std::string_view suffix, uint64_t unit) {
    if (s.size() < suffix.size() || s.substr(s.size() - suffix.size()) != suffix)
      return uint64_t{0};
    s.remove_suffix(suffix.size());
    return unit;
  };
  for (auto [suffix, unit] : {std::pair{"GB", kGB}, std::pair{"MB", kMB}, std::pair{"KB", kKB},
                              std::pair{"B", uint64_t{1}}}) {
    if (uint64_t u = cut(suffix, unit)) return u;
  }
  return 1;
}

Result<int64_t> ParseInt64(std::string_view text) {
  auto syntax = [&] {
    return Fail("parsing \"" + std::string(text) + "\": invalid syntax", ErrorKind::kInvalid);
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  // Negative values may reach 2^63 in magnitude, one more than positive ones. The test v > (limit
  // - d) / 10 is v * 10 + d > limit rearranged so that it cannot overflow. After overflow the loop
  // keeps scanning, so a later non-digit still reports invalid syntax rather than out of range.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return syntax();
    uint64_t d = uint64_t(c - '0');
    if (v > (limit - d) / 10) range = true;
    if (!range) v = v * 10 + d;
  }
  if (range)
    return Fail("parsing \"" + std::string(text) + "\": value out of range", ErrorKind::kInvalid);
  // Negating in unsigned arithmetic lets 2^63 wrap to INT64_MIN, so "-9223372036854775808" parses.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::string UpperTrimmed(std::string_view text) { return Upper(TrimBlanks(text)); }

}  // namespace detail

std::optional<int64_t> ParseConfigSize(std::string_view text) {
  using namespace detail;
  std::string upper = UpperTrimmed(text);
  std::string_view s = upper;
  uint64_t unit = CutUnit(s);
  auto count = ParseInt64(TrimBlanks(s));
  if (!count || *count < 1) return std::nullopt;
  // A product past the 64-bit range would wrap to a negative or tiny shard size that later
  // arithmetic divides by; treat it as unparsable so the default applies.
  if (static_cast<uint64_t>(*count) > static_cast<uint64_t>(INT64_MAX) / unit) return std::nullopt;
  return static_cast<int64_t>(static_cast<uint64_t>(*count) * unit);
}

}  // namespace quarrow::config
