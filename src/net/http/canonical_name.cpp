#include "net/http/canonical_name.h"

#include <array>

#include "net/http/token_chars.h"

namespace quarrow::net::http {
namespace {

// By byte: its spelling at the start of a name or after '-' (upper) and elsewhere (lower), or 0
// for a byte outside the token set.
struct NameSpelling {
  std::array<char, 256> upper{}, lower{};
};
constexpr NameSpelling kSpelling = [] {
  NameSpelling t;
  for (int c = 0; c < 256; ++c) {
    if (!kTokenChars[c]) continue;
    t.upper[c] = (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : char(c);
    t.lower[c] = (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : char(c);
  }
  return t;
}();

}  // namespace

bool SpellCanonically(std::string_view name, std::string& out) {
  if (name.empty()) return false;
  out.assign(name);
  bool upper = true;
  for (char& c : out) {
    const unsigned char byte = static_cast<unsigned char>(c);
    c = upper ? kSpelling.upper[byte] : kSpelling.lower[byte];
    if (c == 0) return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace quarrow::net::http
