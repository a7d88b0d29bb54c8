// Header fields of a request or response: an ordered multimap with canonical names
// ("Content-Type"), looked up without regard to case. Every protocol codec fills it the same way,
// so product code never knows whether HTTP/1.1, HTTP/2 or HTTP/3 carried the fields.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrow::net::http {

// "content-type" -> "Content-Type". Names holding a byte that is not a token character are
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
bool EqualFold(std::string_view a, std::string_view b);
// A name or value any protocol carries as it is: names are non-empty printable ASCII without
// spaces or ':', values hold no CR, LF or NUL.
bool PlainFieldName(std::string_view name);
bool PlainFieldValue(std::string_view value);

class Headers {
 public:
  struct Field {
    std::string name;  // canonical
    std::string value;
  };
  using const_iterator = std::vector<Field>::const_iterator;

  // First value of `name`, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  // Adds a field whose name the caller already canonicalised (codecs on the hot path). The
  // strings are built (or moved) straight into the list, without a temporary field.
  template <class Name, class Value>
  void AddCanonical(Name&& name, Value&& value) {
    fields_.emplace_back(std::forward<Name>(name), std::forward<Value>(value));
  }
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  // Hands the fields over, leaving the list empty: a relay moves an answer's fields on instead
  // of copying them.
  std::vector<Field> TakeFields() { return std::exchange(fields_, {}); }

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  void reserve(size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

}  // namespace quarrow::net::http
