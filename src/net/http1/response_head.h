// Strict parsing of an origin's HTTP/1.1 response head, straight into our field list. A head that
// two parsers could read differently is refused: bare CR or LF, obs-fold, a field name with a
// byte outside the token set, control bytes in a value, Content-Length values that disagree or
// Content-Length beside Transfer-Encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http/headers.h"

namespace quarrow::net::http1 {

struct ResponseHead {
  int status = 0;
  int version = 11;  // 10 or 11
  std::optional<uint64_t> content_length;
  // Any Transfer-Encoding: the body's framing is the chunked decoder's to read.
  bool transfer_encoding = false;
  bool connection_close = false;
  bool connection_keep_alive = false;

  // Whether the connection may carry another exchange once this answer's body ended.
  bool KeepAlive() const {
    return version >= 11 ? !connection_close : connection_keep_alive && !connection_close;
  }
  // An answer that never has a body, whatever its fields say.
  bool Bodiless() const { return status < 200 || status == 204 || status == 304; }
};

// One past the blank line that ends the head at the start of `data`, or 0 while it is not all
// there. `from` is where an earlier call on a prefix of the same bytes stopped looking.
size_t FindHeadEnd(std::string_view data, size_t& from);

// Parses a whole head (`data` ends with its blank line) into `head`, appending its fields to
// `fields` with canonical names. Returns why it was refused, or an empty view.
std::string_view ParseResponseHead(std::string_view data, ResponseHead& head,
                                   http::Headers& fields);

}  // namespace quarrow::net::http1
