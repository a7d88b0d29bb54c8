// The canonical spelling of a field name ("content-type" -> "Content-Type").
#pragma once

#include <string>
#include <string_view>

namespace quarrow::net::http {

// Spells `name` canonically into `out` in one pass: upper case at the start and after each '-',
// lower case elsewhere. False, with `out` unspecified, when `name` is empty or holds a byte
// outside the token set.
bool SpellCanonically(std::string_view name, std::string& out);

}  // namespace quarrow::net::http
