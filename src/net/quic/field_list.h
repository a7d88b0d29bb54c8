// The field list nghttp3 copies a header section from, with the lower-cased names it points into.
// nghttp3 copies the fields when a section is submitted, so one list per worker thread serves
// every section: after the first few, building one allocates nothing.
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
  // The calling thread's list, emptied.
  static FieldList& Scratch() {
    thread_local FieldList list;
    list.names_.clear();
    list.nva_.clear();
    return list;
  }

  // A field whose name and value outlive the submission (pseudo-fields, the caller's strings).
  void Push(std::string_view name, std::string_view value) {
    nva_.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP3_NV_FLAG_NONE});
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
      Push({names_.data() + at, field.name.size()}, field.value);
    }
  }
  // The fields of `prepared` that `skip` lets through, in the lower case they were prepared in.
  template <class Skip>
  void Add(const http::PreparedFields& prepared, Skip&& skip) {
    for (const auto& field : prepared.fields()) {
      if (!skip(field.name)) Push(field.lower_name, field.value);
    }
  }

  const nghttp3_nv* data() const { return nva_.data(); }
  size_t size() const { return nva_.size(); }

 private:
  std::string names_;
  std::vector<nghttp3_nv> nva_;
};

}  // namespace quarrow::net::quic
