/*
 * Add keeps owned copies of each field; Seal derives everything else from them: per-field flags,
 * the replacing names with a length bitmask, the first framing values and the HTTP/1.1 lines. The
 * views Seal builds point into stored_'s strings, which a later Add may move, so Seal comes after
 * the last Add.
 */
#include "net/http/prepared_fields.h"

#include <algorithm>

#include "net/http/connection_specific.h"
#include "net/http1/response.h"

namespace quarrow::net::http {
namespace {

// Lengths of 63 or more share bit 63: a 70-byte name sets the same bit as a 63-byte one, so the
// mask can only rule names out.
uint64_t LengthBit(size_t length) { return uint64_t{1} << std::min<size_t>(length, 63); }

std::string Lowered(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace

void PreparedFields::Add(std::string_view name, std::string_view value, bool replaces) {
  std::string canonical = CanonicalHeaderKey(name);
  if (replaces) {
    // Exact comparison suffices because both names are canonical.
    std::erase_if(stored_, [&](const Stored& s) { return s.name == canonical; });
  }
  std::string lower = Lowered(canonical);
  stored_.push_back(Stored{std::move(canonical), std::move(lower), std::string(value), replaces});
}

void PreparedFields::Seal() {
  // Clearing first lets a repeated Seal rebuild everything from stored_.
  fields_.clear();
  replacing_.clear();
  replacing_lengths_ = 0;
  http1_.clear();
  content_length_ = connection_ = {};
  has_date_ = false;
  fields_.reserve(stored_.size());
  for (const Stored& s : stored_) {
    const bool plain = PlainFieldName(s.name) && PlainFieldValue(s.value);
    fields_.push_back(Field{s.name, s.lower_name, s.value, s.replaces, plain,
                            plain && !BarredFromMultiplexed(s.name, s.value)});
    if (s.replaces) {
      replacing_.push_back(s.name);
      replacing_lengths_ |= LengthBit(s.name.size());
    }
    // Only the first Content-Length and Connection values are kept; these and Transfer-Encoding
    // never enter the HTTP/1.1 lines.
    if (s.name == "Content-Length") {
      if (content_length_.empty()) content_length_ = s.value;
      continue;
    }
    if (s.name == "Connection") {
      if (connection_.empty()) connection_ = s.value;
      continue;
    }
    if (s.name == "Transfer-Encoding") continue;
    if (s.name == "Date") has_date_ = true;
    http1::AppendField(http1_, s.name, s.value);
  }
}

bool PreparedFields::Replaces(std::string_view name) const {
  // Asked for every field of a response: most names differ in length from all replacing ones.
  if ((replacing_lengths_ & LengthBit(name.size())) == 0) return false;
  return std::any_of(replacing_.begin(), replacing_.end(),
                     [&](std::string_view r) { return EqualFold(r, name); });
}

}  // namespace quarrow::net::http
