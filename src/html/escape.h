// Escapers for values placed into HTML. Each one makes a value inert in one context: it can
// neither end that context nor start a new one, whatever bytes it holds. Appending to `out` lets
// the template engine fill one buffer per page.
#pragma once

#include <string>
#include <string_view>

namespace quarrow::html {

// Stands in for a URL whose scheme could run code ("javascript:", "data:", ...).
inline constexpr std::string_view kUnsafeUrl = "#unsafe-url";

// Element text and quoted attribute values: & < > " ' become character references.
void EscapeText(std::string_view value, std::string& out);
// Unquoted attribute values: every ASCII byte that is not a letter or digit becomes a character
// reference; an empty value becomes "" so the next attribute is not swallowed.
void EscapeUnquotedAttr(std::string_view value, std::string& out);

// A URL at the start of a URL attribute: relative, or with a scheme from a short allow list
// (http, https, mailto); anything else is replaced by kUnsafeUrl. Bytes a URL may not hold
// unencoded are percent-encoded.
void FilterUrl(std::string_view value, std::string& out);
// A later piece of a URL path: percent-encodes bytes a URL may not hold, keeps the rest.
void NormalizeUrl(std::string_view value, std::string& out);
// A piece of a query or fragment: percent-encodes everything but unreserved bytes.
void EscapeUrlComponent(std::string_view value, std::string& out);

// A complete JavaScript string literal in double quotes. ASCII punctuation and controls become
// \uXXXX escapes, as do U+2028 and U+2029; invalid UTF-8 becomes U+FFFD.
void JsString(std::string_view value, std::string& out);
// The same escapes without the quotes, for a value inside a literal the template already opened.
void JsStringContent(std::string_view value, std::string& out);

// A complete CSS string in double quotes; ASCII punctuation and controls become "\HEX " escapes.
void CssString(std::string_view value, std::string& out);
void CssStringContent(std::string_view value, std::string& out);

}  // namespace quarrow::html
