#include "net/http/headers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "net/http/canonical_name.h"

namespace quarrow::net::http {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Both sides are nearly always in canonical spelling: one memcmp settles a match.
  if (a == b) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool PlainFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool PlainFieldValue(std::string_view value) {
  // Every response field is checked: eight bytes a step, testing each for zero after XOR with
  // the byte sought (the classic has-zero-byte test, exact with the ~x mask).
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const char* p = value.data();
  size_t n = value.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if (has_zero(x) | has_zero(x ^ (kOnes * '\r')) | has_zero(x ^ (kOnes * '\n'))) return false;
  }
  for (; n > 0; ++p, --n) {
    if (*p == '\r' || *p == '\n' || *p == '\0') return false;
  }
  return true;
}

namespace {

// A field lookup compares against every name in the list; most differ in length, which is told
// here without a call.
inline bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && EqualFold(a, b);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // A name with a non-token byte (rare) is handed back unchanged.
  std::string out;
  if (!SpellCanonically(name, out)) return std::string(name);
  return out;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return sameName(f.name, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (sameName(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{CanonicalHeaderKey(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return sameName(f.name, name); });
}

}  // namespace quarrow::net::http
