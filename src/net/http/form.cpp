/*
 * Decodes urlencoded text pair by pair: FormValue splits at '&', decodes each key with
 * unescapeForm and compares it with the wanted name, and decodes the value only on a match.
 * IsFormContentType looks only at the media type before any ';'.
 */
#include "net/http/form.h"

#include "net/http/headers.h"

namespace quarrow::net::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescapeForm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // An escape needs two more bytes: for "%4", i is 0 and i + 2 equals the size 2, so the text
      // is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two hex digits just consumed; the loop's ++i then steps past the second one.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> FormValue(std::string_view encoded, std::string_view name) {
  while (!encoded.empty()) {
    size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescapeForm(pair.substr(0, eq));
    if (!key || *key != name) continue;
    // A pair without '=' ("flag") yields an empty value; a broken value escape falls through to
    // later pairs of the same name.
    auto value = unescapeForm(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (value) return value;
  }
  return std::nullopt;
}

bool IsFormContentType(std::string_view content_type) {
  return EqualFold(trimBlanks(content_type.substr(0, content_type.find(';'))),
                   "application/x-www-form-urlencoded");
}

}  // namespace quarrow::net::http
