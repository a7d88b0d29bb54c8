/*
 * Both parsers check the characters first, so from_chars only ever sees bare decimal digits.
 */
#include "net/http/numbers.h"

#include <algorithm>
#include <charconv>

namespace quarrow::net::http {

namespace {
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

std::optional<int64_t> ParseContentLength(std::string_view text) {
  // allDigits refuses empty text and a leading '-', which from_chars would accept for a signed
  // type.
  if (!allDigits(text)) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;  // overflow
  return n;
}

std::optional<int> ParseStatusCode(std::string_view text) {
  // A leading '0' is refused, so "099" fails while "100" gives 100.
  if (text.size() != 3 || !allDigits(text) || text[0] == '0') return std::nullopt;
  return (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
}

}  // namespace quarrow::net::http
