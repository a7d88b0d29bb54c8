// Header fields between the HTTP seam and HTTP/2 header blocks: canonical names in, lower-case
// names out, fields HTTP/2 forbids left out.
#pragma once

#include <cstdint>
#include <optional>  // net/http/request.h needs it and leaves it out
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "net/http/headers.h"
#include "net/http/prepared_fields.h"
#include "net/http/request.h"

namespace quarrow::net::http2 {

// An outgoing header block held in one buffer: ":status" first, then the fields with lower-case
// names. Built when the status is fixed, so later changes to the handler's map do not leak in.
class HeaderBlock {
 public:
  void Clear();
  void AddStatus(int status);
  // Adds every field HTTP/2 may carry; connection-specific fields ("Connection", "Keep-Alive",
  // "Proxy-Connection", "Transfer-Encoding", "Upgrade") and fields whose name or value holds a
  // byte a header cannot carry are left out.
  // With `prepared`, its replacing fields take the place of the map's fields of their name.
  void AddFields(const http::Headers& headers, const http::PreparedFields* prepared = nullptr);
  // The prepared fields HTTP/2 may carry follow the others. They are referred to, not copied:
  // `prepared` must live as long as the block's entries are in use.
  void AddPrepared(const http::PreparedFields& prepared) { prepared_ = &prepared; }
  void Add(std::string_view lower_name, std::string_view value);
  bool Has(std::string_view lower_name) const;
  bool empty() const;
  // Fills `out` with entries pointing into this block (and the prepared fields), which nghttp2
  // does not copy: both must stay unchanged until the frame is sent or the stream is gone.
  void ToNv(std::vector<nghttp2_nv>& out) const;

 private:
  // Appends `name` in lower case; false when it holds a byte no field name may hold.
  bool appendLowerName(std::string_view name);

  struct Field {
    uint32_t name_off, name_len, value_off, value_len;
  };
  std::string bytes_;
  std::vector<Field> fields_;
  const http::PreparedFields* prepared_ = nullptr;
};

// A request's fields as they arrive in HEADERS: pseudo-fields set the request line, other fields
// are added to the request's map with canonical names. Cookies split over several fields are
// joined into one "Cookie" field, as HTTP/1.1 code expects.
class RequestFieldSink {
 public:
  explicit RequestFieldSink(http::Request& request) : request_(request) {}
  void Add(std::string_view name, std::string_view value);
  // Completes the request once the header block has ended: target, path, host, cookies, content
  // length. False when the request cannot be served (a path that does not decode).
  bool Finish(bool end_stream);

 private:
  http::Request& request_;
  std::string authority_;
  std::string cookie_;
};

}  // namespace quarrow::net::http2
