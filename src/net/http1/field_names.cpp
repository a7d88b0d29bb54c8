#include "net/http1/field_names.h"

namespace quarrow::net::http1::detail {

namespace bhttp = boost::beast::http;

// Most fields of requests and answers are names the parser knows: their spellings are made once
// instead of per field.
const std::vector<std::string> kKnownFieldNames = [] {
  std::vector<std::string> v(size_t(bhttp::field::xref) + 1);
  for (size_t i = 1; i < v.size(); ++i) {
    auto s = bhttp::to_string(bhttp::field(i));
    v[i] = http::CanonicalHeaderKey({s.data(), s.size()});
  }
  return v;
}();

}  // namespace quarrow::net::http1::detail
