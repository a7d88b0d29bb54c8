/*
 * Escapers that append to a caller's buffer, each walking the value byte by byte or, for the
 * script and style escapers, code point by code point through forEachCodePoint, which uses
 * decodeUtf8 to tell well-formed UTF-8 from bytes it replaces by U+FFFD. Small helpers produce the
 * three escape forms: decimal character references, percent-encoding and backslash hex escapes.
 * FilterUrl runs a scheme check before handing the value to NormalizeUrl, and JsString and
 * CssString only wrap their Content variants in double quotes.
 */
#include "html/escape.h"

#include <array>
#include <cstdint>

namespace quarrow::html {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the well-formed UTF-8 sequence at the start of `s` and its code point; 0 when the
// bytes are not one (stray continuation, overlong form, surrogate, cut short).
size_t decodeUtf8(std::string_view s, uint32_t& cp) {
  // The caller must pass a non-empty view; forEachCodePoint calls this only at a byte of 0x80 or
  // above.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Example: E2 80 A8 gives cp 0x2028 and length 3, while the overlong C0 80 gives cp 0, below min
  // 0x80, so the result is 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Calls `ascii(byte)` for each ASCII byte and `other(cp, bytes)` for each well-formed non-ASCII
// sequence; malformed bytes arrive as U+FFFD.
template <class Ascii, class Other>
void forEachCodePoint(std::string_view value, Ascii ascii, Other other) {
  size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      ascii(c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = decodeUtf8(value.substr(i), cp);
    if (len == 0) {
      other(0xFFFD, kReplacementUtf8);
      // Only one byte is consumed on a malformed sequence, so a valid sequence starting at the
      // next byte is still read whole.
      ++i;
    } else {
      other(cp, value.substr(i, len));
      i += len;
    }
  }
}

// Example: ' ' (32) becomes "&#32;".
void appendDecimalRef(unsigned char c, std::string& out) {
  out += "&#";
  out += std::to_string(static_cast<int>(c));
  out += ';';
}

// Upper-case hex: ' ' (0x20) becomes "%20".
void appendPercent(unsigned char c, std::string& out) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Bytes that may stand unencoded in a URL: unreserved, reserved, and '%' (already encoded).
bool urlSafe(unsigned char c) {
  if (isAsciiAlnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

bool schemeAllowed(std::string_view scheme) {
  // The comparison folds ASCII upper case only, so "HTTPS" matches the list.
  static constexpr std::array<std::string_view, 3> kAllowed = {"http", "https", "mailto"};
  for (std::string_view allowed : kAllowed) {
    if (scheme.size() != allowed.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; ++i) {
      char c = scheme[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == allowed[i];
    }
    if (same) return true;
  }
  return false;
}

// Everything before the first ':' counts as a scheme unless a '/', '?' or '#' comes first: a
// whitelist on that text also catches tricks such as " javascript:" or "java\tscript:".
bool hasUnsafeScheme(std::string_view url) {
  // Example: "javascript:alert(1)" yields the scheme "javascript" and is refused; "/a:b" and
  // "a?b:c" hit '/' or '?' first and count as relative, and a URL with no ':' is never refused.
  const size_t end = url.find_first_of(":/?#");
  if (end == std::string_view::npos || url[end] != ':') return false;
  return !schemeAllowed(url.substr(0, end));
}

void appendJsEscape(uint32_t cp, std::string& out) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(cp >> shift) & 0xF];
}

void appendCssEscape(uint32_t cp, std::string& out) {
  out += '\\';
  char buf[8];
  int n = 0;
  // Digits come out least significant first and are written back in reverse; the do loop gives one
  // digit even for 0. Example: '"' (0x22) becomes "\22 ".
  do {
    buf[n++] = kHexLower[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  while (n > 0) out += buf[--n];
  out += ' ';  // ends the escape, so a following hex digit is not swallowed
}

}  // namespace

void EscapeText(std::string_view value, std::string& out) {
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += kReplacementUtf8;
        break;
      default:
        out += c;
    }
  }
}

void EscapeUnquotedAttr(std::string_view value, std::string& out) {
  if (value.empty()) {
    out += "\"\"";
    return;
  }
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) {
      out += kReplacementUtf8;
    } else if (c >= 0x80 || isAsciiAlnum(c)) {
      out += ch;
    } else {
      appendDecimalRef(c, out);
    }
  }
}

void FilterUrl(std::string_view value, std::string& out) {
  // The scheme check sees the raw value; when it refuses, kUnsafeUrl is written without further
  // encoding.
  if (hasUnsafeScheme(value)) {
    out += kUnsafeUrl;
    return;
  }
  NormalizeUrl(value, out);
}

void NormalizeUrl(std::string_view value, std::string& out) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (urlSafe(c)) {
      out += ch;
    } else {
      appendPercent(c, out);
    }
  }
}

void EscapeUrlComponent(std::string_view value, std::string& out) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Only the unreserved set survives, so '&', '=', '/' and '#' in a value are percent-encoded
    // and cannot start a new parameter or a fragment.
    if (isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      appendPercent(c, out);
    }
  }
}

void JsStringContent(std::string_view value, std::string& out) {
  forEachCodePoint(
      value,
      [&](unsigned char c) {
        if (isAsciiAlnum(c) || c == ' ' || c == '_' || c == '.' || c == ',') {
          out += static_cast<char>(c);
        } else {
          appendJsEscape(c, out);
        }
      },
      [&](uint32_t cp, std::string_view bytes) {
        // Line and paragraph separators end a string literal in older engines.
        if (cp == 0x2028 || cp == 0x2029 || cp == 0xFFFD) {
          appendJsEscape(cp, out);
        } else {
          out += bytes;
        }
      });
}

void JsString(std::string_view value, std::string& out) {
  out += '"';
  JsStringContent(value, out);
  out += '"';
}

void CssStringContent(std::string_view value, std::string& out) {
  forEachCodePoint(
      value,
      [&](unsigned char c) {
        if (isAsciiAlnum(c) || c == ' ' || c == '_' || c == '.' || c == ',') {
          out += static_cast<char>(c);
        } else {
          // NUL is written as \fffd, mapping it to U+FFFD instead of emitting a zero escape.
          appendCssEscape(c == 0 ? 0xFFFD : c, out);
        }
      },
      [&](uint32_t cp, std::string_view bytes) {
        // Malformed input arrives here as U+FFFD and is written as an escape; other non-ASCII
        // sequences are copied byte for byte.
        if (cp == 0xFFFD) {
          appendCssEscape(cp, out);
        } else {
          out += bytes;
        }
      });
}

void CssString(std::string_view value, std::string& out) {
  out += '"';
  CssStringContent(value, out);
  out += '"';
}

}  // namespace quarrow::html
