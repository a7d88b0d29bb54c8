/*
 * Converts header fields between the request and response types and HTTP/2 header blocks.
 * HeaderBlock packs an outgoing block into one byte string plus a table of offsets, so ToNv can
 * give nghttp2 pointers into that string without copying, and the multiplexed prepared fields,
 * held by pointer, follow the map's fields. RequestFieldSink takes incoming fields one at a time,
 * sending pseudo-fields to the request line and joining cookies. Finish must run once after the
 * last field to set the host, the content length and the target.
 */
#include "net/http2/fields.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/beast/http/field.hpp>

#include "net/http/connection_specific.h"
#include "net/http/numbers.h"
#include "net/http1/field_names.h"

namespace quarrow::net::http2 {
namespace {

// A name byte in lower case, or 0 for a byte no name may hold (controls, space, ':', non-ASCII):
// one lookup both checks and lowers.
constexpr std::array<char, 256> kLowerNameByte = [] {
  // Bytes from '!' to '~' map to themselves, with upper case lowered, and every other entry stays
  // zero; for example 'A' becomes 'a', while space (0x20) and bytes from 0x7f up stay 0.
  std::array<char, 256> t{};
  for (int c = '!'; c < 0x7f; ++c) t[c] = char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  // ':' is zeroed after the loop, so a field name holding it is rejected even though pseudo-field
  // names use it.
  t[':'] = 0;
  return t;
}();

}  // namespace

void HeaderBlock::Clear() {
  bytes_.clear();
  fields_.clear();
  prepared_ = nullptr;
}

void HeaderBlock::AddStatus(int status) {
  // The status starts each block (FixStatus calls Clear and then this), so one reserve here covers
  // the usual block without regrowth.
  bytes_.reserve(512);
  fields_.reserve(12);
  char digits[8];
  // From FixStatus the status is within 100..999, so three digits are written and eight bytes are
  // enough.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  (void)ec;
  Add(":status", std::string_view(digits, size_t(end - digits)));
}

void HeaderBlock::AddFields(const http::Headers& headers, const http::PreparedFields* prepared) {
  for (const auto& f : headers) {
    if (f.name.empty() || http::BarredFromMultiplexed(f.name, f.value)) continue;
    if (!http::PlainFieldValue(f.value)) continue;
    if (prepared && prepared->Replaces(f.name)) continue;
    // The name's offset is recorded before appending, so a name that fails can be cut back out and
    // leave no bytes behind.
    const auto name_off = uint32_t(bytes_.size());
    if (!appendLowerName(f.name)) {
      bytes_.resize(name_off);
      continue;
    }
    const auto value_off = uint32_t(bytes_.size());
    bytes_.append(f.value);
    // Lowering maps byte for byte, so the stored name has the original name's length.
    fields_.push_back({name_off, uint32_t(f.name.size()), value_off, uint32_t(f.value.size())});
  }
}

bool HeaderBlock::appendLowerName(std::string_view name) {
  const size_t off = bytes_.size();
  bytes_.resize(off + name.size());
  char* out = bytes_.data() + off;
  // The whole name is written and checked with no early exit; any zero byte clears ok. "X-Id"
  // gives "x-id" and true, while "a b" gives false.
  char ok = 1;
  for (unsigned char c : name) {
    char l = kLowerNameByte[c];
    *out++ = l;
    ok &= char(l != 0);
  }
  return ok != 0;
}

void HeaderBlock::Add(std::string_view lower_name, std::string_view value) {
  auto name_off = uint32_t(bytes_.size());
  bytes_.append(lower_name);
  auto value_off = uint32_t(bytes_.size());
  bytes_.append(value);
  fields_.push_back({name_off, uint32_t(lower_name.size()), value_off, uint32_t(value.size())});
}

bool HeaderBlock::Has(std::string_view lower_name) const {
  for (const auto& f : fields_) {
    if (std::string_view(bytes_).substr(f.name_off, f.name_len) == lower_name) return true;
  }
  // Prepared fields count only when multiplexed, which matches what ToNv emits.
  if (!prepared_) return false;
  return std::ranges::any_of(prepared_->fields(), [&](const http::PreparedFields::Field& f) {
    return f.multiplexed && f.lower_name == lower_name;
  });
}

bool HeaderBlock::empty() const {
  if (!fields_.empty()) return false;
  // A block whose prepared fields are all non-multiplexed counts as empty, because none of them
  // would be sent.
  return !prepared_ ||
         std::ranges::none_of(prepared_->fields(), &http::PreparedFields::Field::multiplexed);
}

void HeaderBlock::ToNv(std::vector<nghttp2_nv>& out) const {
  // nghttp2 takes non-const pointers but only reads through them.
  auto entry = [](const char* name, size_t name_len, const char* value, size_t value_len) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value)), name_len, value_len,
                      NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  };
  // Map fields come first in insertion order, so ":status" leads when AddStatus ran first. The
  // pointers go stale if bytes_ grows later, so nothing may be added while the entries are in use.
  out.clear();
  const char* base = bytes_.data();
  for (const auto& f : fields_) {
    out.push_back(entry(base + f.name_off, f.name_len, base + f.value_off, f.value_len));
  }
  if (!prepared_) return;
  for (const auto& f : prepared_->fields()) {
    if (!f.multiplexed) continue;
    out.push_back(entry(f.lower_name.data(), f.lower_name.size(), f.value.data(), f.value.size()));
  }
}

void RequestFieldSink::Add(std::string_view name, std::string_view value) {
  // Pseudo-field names begin with ':'. Any pseudo-field other than the three named here is dropped
  // without error.
  if (!name.empty() && name[0] == ':') {
    if (name == ":method") {
      request_.method.assign(value);
    } else if (name == ":path") {
      request_.target.assign(value);
    } else if (name == ":authority") {
      authority_.assign(value);
    }
    // ":scheme" says nothing the connection does not already know.
    return;
  }
  if (name == "cookie") {
    // Cookie fields are joined in arrival order: "a=1" then "b=2" give "a=1; b=2".
    if (!cookie_.empty()) cookie_.append("; ");
    cookie_.append(value);
    return;
  }
  // Names the HTTP/1.1 parser knows (nearly all a browser sends) take the spelling made once.
  auto known = boost::beast::http::string_to_field({name.data(), name.size()});
  request_.headers.AddCanonical(http1::CanonicalFieldName(known, name), std::string(value));
}

bool RequestFieldSink::Finish(bool end_stream) {
  if (!cookie_.empty()) request_.headers.AddCanonical("Cookie", std::move(cookie_));
  // ":authority" takes precedence over a "Host" field, and the Host field is used only when no
  // authority came.
  request_.host =
      !authority_.empty() ? std::move(authority_) : std::string(request_.headers.Get("Host"));
  if (end_stream) {
    // END_STREAM on HEADERS means no body, so the length is 0. Otherwise it is -1 (unknown) unless
    // "Content-Length" parses.
    request_.content_length = 0;
  } else {
    request_.content_length = -1;
    if (std::string_view cl = request_.headers.Get("Content-Length"); !cl.empty()) {
      auto n = http::ParseContentLength(cl);
      if (!n) return false;  // a length we cannot read would leave the body's framing to guesswork
      request_.content_length = *n;
    }
  }
  // A CONNECT request names its destination instead of a path.
  if (request_.method == "CONNECT" && request_.target.empty()) {
    // CONNECT with no ":path" returns here, so SplitTarget never sees an authority used as the
    // target.
    request_.target = request_.host;
    return true;
  }
  return http::SplitTarget(request_);
}

}  // namespace quarrow::net::http2
