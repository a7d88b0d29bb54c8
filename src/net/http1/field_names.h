// Canonical spellings ("Content-Type") of parsed HTTP/1.1 field names, for the server's request
// parser and the client's response parser alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "net/http/headers.h"

namespace quarrow::net::http1 {

namespace detail {
// By field number: the spellings of the names the parser knows, made once at start-up.
extern const std::vector<std::string> kKnownFieldNames;
}  // namespace detail

// The canonical spelling of a field the parser read as `name`: for a name the parser recognised
// (`f` is not field::unknown) a copy of the spelling made once, else CanonicalHeaderKey(name).
inline std::string CanonicalFieldName(boost::beast::http::field f, std::string_view name) {
  if (f == boost::beast::http::field::unknown) return http::CanonicalHeaderKey(name);
  return detail::kKnownFieldNames[size_t(f)];
}

}  // namespace quarrow::net::http1
