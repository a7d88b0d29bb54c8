// Response fields fixed once and sent with many responses (a cached object's stored fields with
// the edge's own): names made canonical and each protocol's wire form built when prepared, so a
// response sending them copies bytes instead of rebuilding and checking every field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/headers.h"

namespace quarrow::net::http {

class PreparedFields {
 public:
  struct Field {
    std::string_view name;        // canonical
    std::string_view lower_name;  // the same in lower case
    std::string_view value;
    // Drops the response's own fields of this name instead of joining them (Headers::Set).
    bool replaces = false;
    // Name a token and value free of CR, LF and NUL: any protocol may carry it as it is.
    bool plain = false;
    // Plain, and neither connection-specific nor a "TE" other than "trailers": HTTP/2 and
    // HTTP/3 header sections may carry it.
    bool multiplexed = false;
  };

  PreparedFields() = default;
  PreparedFields(const PreparedFields&) = delete;
  PreparedFields& operator=(const PreparedFields&) = delete;

  // A replacing field also drops the fields of that name added before it.
  void Add(std::string_view name, std::string_view value, bool replaces = false);
  // Builds the wire forms; call once after the last Add.
  void Seal();

  const std::vector<Field>& fields() const { return fields_; }
  // True when a field of `name` (any case) replaces the response's own ones.
  bool Replaces(std::string_view name) const;

  // HTTP/1.1: "Name: value\r\n" for every field but "Content-Length", "Transfer-Encoding" and
  // "Connection", which frame the message and are the writer's to decide; CR and LF in values
  // sent as spaces.
  std::string_view Http1Lines() const { return http1_; }
  // First values of the framing fields, empty when absent.
  std::string_view ContentLength() const { return content_length_; }
  std::string_view Connection() const { return connection_; }
  bool HasDate() const { return has_date_; }

 private:
  struct Stored {
    std::string name, lower_name, value;
    bool replaces;
  };
  std::vector<Stored> stored_;
  std::vector<Field> fields_;
  std::vector<std::string_view> replacing_;
  uint64_t replacing_lengths_ = 0;  // bit min(length, 63) set for each replacing name
  std::string http1_;
  std::string_view content_length_;
  std::string_view connection_;
  bool has_date_ = false;
};

}  // namespace quarrow::net::http
