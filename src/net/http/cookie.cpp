/*
 * Scans every Cookie field for the named cookie: each field is split at ';', each part trimmed of
 * blanks and tabs, then split at its first '='. The result is a view into the headers' own value
 * strings, so it lasts only as long as those fields do.
 */
#include "net/http/cookie.h"

namespace quarrow::net::http {
namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string_view> CookieValue(const Headers& headers, std::string_view name) {
  for (std::string_view field : headers.Values("Cookie")) {
    while (!field.empty()) {
      const size_t semi = field.find(';');
      std::string_view part = trimSpaces(field.substr(0, semi));
      // The last part has no ';', so npos leaves an empty field and ends this field's loop after
      // it.
      field = semi == std::string_view::npos ? std::string_view() : field.substr(semi + 1);
      const size_t eq = part.find('=');
      // A part without '=' is skipped; the name comparison is case-sensitive.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // Only a value quoted at both ends is unquoted: "\"abc\"" gives abc, while a lone "\"" stays
      // as it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace quarrow::net::http
