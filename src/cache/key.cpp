/*
 * Builds the text key a request is cached under, and the hexadecimal file stem that hashing that
 * key gives.
 */
#include "cache/key.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <xxhash.h>

namespace quarrow::cache {

std::string hashKey(std::string_view key) {
  uint64_t digest = XXH64(key.data(), key.size(), 0);
  char text[16];
  // A digest of 0x1f becomes "1f": two characters, since to_chars writes no leading zeros.
  auto [end, ec] = std::to_chars(text, text + sizeof text, digest, 16);
  (void)ec;  // 16 hex digits always fit
  return std::string(text, end);
}

std::string sortQueryParams(std::string_view raw_query) {
  if (raw_query.empty()) return {};
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t amp = raw_query.find('&', start);
    // Splitting "b&&a" gives "b", "" and "a"; once no '&' is left, npos takes the rest of the
    // query.
    pieces.push_back(raw_query.substr(start, amp == std::string_view::npos ? amp : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::sort(pieces.begin(), pieces.end());
  std::string out;
  out.reserve(raw_query.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '&';
    out += pieces[i];
  }
  return out;
}

std::string BuildCacheKey(std::string_view host, std::string_view path, std::string_view raw_query,
                          std::string_view query_mode) {
  std::string key;
  // The extra byte is for the '?'; a sorted query is as long as the raw one, so neither mode needs
  // to grow the string.
  key.reserve(host.size() + path.size() + 1 + raw_query.size());
  key.append(host).append(path);
  if (raw_query.empty()) return key;
  if (query_mode == "full") {
    key.append("?").append(raw_query);
  } else if (query_mode == "sort") {
    key.append("?").append(sortQueryParams(raw_query));
  }
  return key;
}

}  // namespace quarrow::cache
