/*
 * Splits a request target at its first '?' into the raw path and the raw query, and
 * percent-decodes the path. Escapes that are cut short or not hexadecimal make decoding fail.
 */
#include "net/http/request.h"

#include <optional>

namespace quarrow::net::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // A '%' needs two more bytes. For "/a%4" (size 4), i=2 gives i+2=4, which is not below 4, so
    // the path is refused.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = HexValue(raw[i + 1]);
    int lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool SplitTarget(Request& request) {
  std::string_view target = request.target;
  size_t q = target.find('?');
  // Only the first '?' splits: "/a?x=1?y" gives raw_path "/a" and raw_query "x=1?y". With no '?',
  // substr(0, npos) takes the whole target.
  std::string_view raw_path = target.substr(0, q);
  request.raw_path.assign(raw_path);
  request.raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto decoded = PercentDecodePath(raw_path);
  // On failure raw_path and raw_query are already set, while path keeps its earlier value.
  if (!decoded) return false;
  request.path = std::move(*decoded);
  return true;
}

}  // namespace quarrow::net::http
