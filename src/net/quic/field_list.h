// The field list nghttp3 takes a header section from, with the lower-cased names it points into.
// Two kinds:
// - the worker thread's scratch list: nghttp3 copies every field when the section is submitted,
//   so one list serves every section, and after the first few building one allocates nothing;
// - a kept list, owned by a stream until nghttp3 has encoded the section (which happens when the
//   stream is written, not when it is submitted): nghttp3 points at the names the list lowered,
//   and at the fields given with Push or as a prepared block, instead of copying and lowering
//   them again. Those must outlive the encoding too. Values of a field map are still copied: the
//   map's owner may change it after submitting.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp3/nghttp3.h>

#include "net/http/headers.h"
#include "net/http/prepared_fields.h"

namespace quarrow::net::quic {

class FieldList {
 public:
  enum class Kind { kScratch, kKept };

  explicit FieldList(Kind kind) : kept_(kind == Kind::kKept) {}

  // The calling thread's list, emptied.
  static FieldList& Scratch() {
    thread_local FieldList list(Kind::kScratch);
    list.Clear();
    return list;
  }

  void Clear() {
    names_.clear();
    nva_.clear();
  }

  // A field whose name and value outlive the submission (pseudo-fields, the caller's strings),
  // and in a kept list the encoding.
  void Push(std::string_view name, std::string_view value) {
    push(name, value, kept_ ? kNoCopy : NGHTTP3_NV_FLAG_NONE);
  }
  // The fields of `headers` that `skip` lets through, names lower-cased. At most once per
  // section: the names' buffer is sized before any pointer into it is taken.
  template <class Skip>
  void Add(const http::Headers& headers, Skip&& skip) {
    size_t bytes = 0;
    for (const auto& field : headers) bytes += field.name.size();
    names_.reserve(bytes);
    nva_.reserve(nva_.size() + headers.size());
    for (const auto& field : headers) {
      if (skip(field.name)) continue;
      const size_t at = names_.size();
      names_.append(field.name);
      // In place and without a branch per byte: a third of the cost of lowering while copying.
      for (char& c : std::span(names_).subspan(at)) {
        c = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26) << 5);
      }
      push({names_.data() + at, field.name.size()}, field.value,
           kept_ ? NGHTTP3_NV_FLAG_NO_COPY_NAME : NGHTTP3_NV_FLAG_NONE);
    }
  }
  // The fields of `prepared` an HTTP/3 section may carry, in the lower case they were prepared
  // in (the block screened them once when it was sealed).
  void Add(const http::PreparedFields& prepared) {
    for (const auto& field : prepared.fields()) {
      if (field.multiplexed) Push(field.lower_name, field.value);
    }
  }

  const nghttp3_nv* data() const { return nva_.data(); }
  size_t size() const { return nva_.size(); }

 private:
  static constexpr uint8_t kNoCopy = NGHTTP3_NV_FLAG_NO_COPY_NAME | NGHTTP3_NV_FLAG_NO_COPY_VALUE;

  void push(std::string_view name, std::string_view value, uint8_t flags) {
    nva_.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), flags});
  }

  bool kept_;
  std::string names_;
  std::vector<nghttp3_nv> nva_;
};

}  // namespace quarrow::net::quic
